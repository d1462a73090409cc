#include "web/download/mcp_receipt.hpp"

#include "web/download/engine.hpp"
#include "web/sources/web_links.hpp"

namespace vlm::download {

Result<DownloadArtifact> accept_mcp_receipt_download(const ReceiptDownloadRequest& request, const DownloadRoot& root,
                                                     const ProgressSink& progress, std::stop_token stop) {
  if (auto checked = sources::validate_web_download_url(request.url); !checked) return fail(std::move(checked.error()));
  auto kind = sources::check_web_archive_file_name(request.file_name);
  if (!kind) return fail(std::move(kind.error()));
  DownloadTarget target;
  target.expected_size = request.expected_size;
  target.url = request.url;
  target.file_name = request.file_name;
  target.notes = {std::string(kReceiptDownloadNote)};
  target.max_bytes = root.max_bytes;
  target.mode = DownloadMode::Receipt;
  target.archive_kind = *kind;
  return run_http_download(root, target, progress, std::move(stop));
}

}  // namespace vlm::download
