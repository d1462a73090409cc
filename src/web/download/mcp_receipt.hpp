// Downloads of files that an MCP receipt of the maker platform announces: the web-link rules
// apply, then the engine runs in receipt mode (no resume across runs, the receipt's size, the
// archive header checked against the file name's kind). Touches the network and the disk.
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>

#include "core/error/app_error.hpp"
#include "web/download/download_types.hpp"

namespace vlm::download {

inline constexpr std::string_view kReceiptDownloadNote = "MCP 回执下载，仅检查归档头和回执提供的大小；归档内容仍需审查";

struct ReceiptDownloadRequest {
  std::optional<std::uint64_t> expected_size;
  std::string url;
  std::string file_name;
};

// The web link and archive name rules (their errors unchanged), then the download.
Result<DownloadArtifact> accept_mcp_receipt_download(const ReceiptDownloadRequest& request, const DownloadRoot& root,
                                                     const ProgressSink& progress, std::stop_token stop);

}  // namespace vlm::download
