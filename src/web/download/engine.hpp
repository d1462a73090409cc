// The download engine: fetches one file over HTTPS from public addresses into its per-download
// folder, with manual redirects, retries, resume, size, free-space and hash checks, quarantine of
// suspicious files and the final move into place. At most one download transfers at a time in
// the process. Touches the network and the disk; blocking; takes the root's lock and the
// process-wide download lock for the whole download.
#pragma once

#include <cstdint>
#include <stop_token>
#include <string>

#include "core/error/app_error.hpp"
#include "web/download/download_types.hpp"
#include "web/sources/resolution_store.hpp"

namespace vlm::download {

inline constexpr int kMaxRedirects = 5;
inline constexpr std::size_t kVerifyBufferBytes = 131072;
inline constexpr std::uint64_t kFreeSpaceWindowBytes = 33554432;
inline constexpr std::string_view kReviewNote = "下载完成后必须审查归档路径、内容和安装计划";

// The fingerprint that names the per-download folder: equal targets share it (receipt mode gets
// a fresh random one), which is what lets a later download resume an earlier fragment.
std::string download_fingerprint(const DownloadTarget& target);

// Free bytes of the file system holding `folder`.
Result<std::uint64_t> free_space_budget(const std::filesystem::path& folder);
// Invalid "磁盘空间不足：需要 {} 字节，可用 {} 字节" when the budget does not cover `needed`.
Status ensure_disk_space(std::uint64_t budget, std::uint64_t needed);

Result<DownloadArtifact> run_http_download(const DownloadRoot& root, const DownloadTarget& target,
                                           const ProgressSink& progress, std::stop_token stop);

// A resolved file in source mode: its size, address, name, hashes and notes, the root's size
// limit.
Result<DownloadArtifact> download_resolved_file(const sources::ResolvedFile& file, const DownloadRoot& root,
                                                const ProgressSink& progress, std::stop_token stop);

}  // namespace vlm::download
