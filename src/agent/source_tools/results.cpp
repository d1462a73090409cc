/*
 * Converts records into the JSON that source tools return, preview or report as progress. Some go
 * through the record layer directly; others are written as text by their own writer and parsed
 * back, which keeps that writer the one source of their shape.
 */
#include "agent/source_tools/results.hpp"

#include <nlohmann/json.hpp>

#include "core/json/record.hpp"
#include "core/util/utf8.hpp"

namespace vlm::agent {

using nlohmann::json;

json download_classification_json(const records::NativeDownloadIntent& classification) {
  json out = {{"gameId", classification.game_id ? json(*classification.game_id) : json()},
              {"gameName", classification.game_name}};
  if (classification.author_hint) out["author"] = *classification.author_hint;
  if (classification.project_page) out["projectPage"] = *classification.project_page;
  return out;
}

// `json` is the nlohmann type in this file, so the project's own json namespace needs the full
// vlm:: prefix.
json download_resolution_json(const records::DownloadResolution& resolution) { return vlm::json::to_value(resolution); }

json mod_search_result_json(const records::ModSearchResult& result) { return vlm::json::to_value(result); }

json mod_resolve_result_json(const records::ModResolutionView& result) { return vlm::json::to_value(result); }

Result<json> download_artifact_json(const download::DownloadArtifact& artifact) {
  // File names may hold bytes that are not UTF-8, which JSON text cannot carry, so this is refused
  // before the text is written and parsed.
  if (!util::is_valid_utf8(artifact.path.native())) return fail(AppError::json("path contains invalid UTF-8 characters"));
  return json::parse(download_tasks::write_download_artifact(artifact));
}

json library_import_json(const download_tasks::FinishedDownload& finished) {
  return json::parse(download_tasks::write_finished_download(finished));
}

void report_download_progress(const std::function<void(const json&)>& sink, const download::DownloadProgress& progress) {
  if (!sink) return;
  sink(json{{"download", json::parse(download::download_progress_json(progress))}});
}

}  // namespace vlm::agent
