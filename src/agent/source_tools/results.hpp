// The JSON forms the source tools answer with and show for approval, and the progress reports of
// a running download. Objects are JSON values; their keys are written in byte order. Pure.
#pragma once

#include <functional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "core/error/app_error.hpp"
#include "records/download.hpp"
#include "records/source.hpp"
#include "web/download/download_types.hpp"
#include "web/download_tasks/receipts.hpp"

namespace vlm::agent {

// {"gameId": id or null, "gameName": name, "author"?, "projectPage"?}: the hints only when present.
nlohmann::json download_classification_json(const records::NativeDownloadIntent& classification);
nlohmann::json download_resolution_json(const records::DownloadResolution& resolution);
nlohmann::json mod_search_result_json(const records::ModSearchResult& result);
nlohmann::json mod_resolve_result_json(const records::ModResolutionView& result);
// The saved download as its record ("id", "path", ... "warnings"); Json when the saved path is not
// valid Unicode text.
Result<nlohmann::json> download_artifact_json(const download::DownloadArtifact& artifact);
// The library import of a download or a retry.
nlohmann::json library_import_json(const download_tasks::FinishedDownload& finished);

// Sends {"download": <progress record>} to the call's sink; nothing without a sink.
void report_download_progress(const std::function<void(const nlohmann::json&)>& sink,
                              const download::DownloadProgress& progress);

}  // namespace vlm::agent
