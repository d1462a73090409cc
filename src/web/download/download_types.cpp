/*
 * Turns download phases and progress records into the text and JSON that are reported, and passes
 * each progress record to an optional sink.
 */
#include "web/download/download_types.hpp"

#include <nlohmann/json.hpp>

namespace vlm::download {

std::string_view download_phase_text(DownloadPhase phase) {
  switch (phase) {
    case DownloadPhase::Connecting: return "connecting";
    case DownloadPhase::Downloading: return "downloading";
    case DownloadPhase::Retrying: return "retrying";
    case DownloadPhase::Verifying: return "verifying";
    case DownloadPhase::Completed: return "completed";
    case DownloadPhase::Cancelled: return "cancelled";
    case DownloadPhase::Failed: return "failed";
  }
  return "failed";
}

std::string download_progress_json(const DownloadProgress& p) {
  // Keeps the keys in insertion order; plain nlohmann::json would sort them by name.
  nlohmann::ordered_json j;
  j["id"] = p.id;
  j["phase"] = download_phase_text(p.phase);
  j["downloaded"] = p.downloaded;
  // An unknown total is written as null, so the key is present in each report.
  j["total"] = p.total ? nlohmann::ordered_json(*p.total) : nlohmann::ordered_json(nullptr);
  j["attempt"] = p.attempt;
  return j.dump();
}

void report_download_progress(const ProgressSink& sink, std::string_view id, std::uint32_t attempt, DownloadPhase phase,
                              std::uint64_t downloaded, std::optional<std::uint64_t> total) {
  // Both the shared pointer and the function inside it may be empty; calling an empty
  // std::function would throw.
  if (!sink || !*sink) return;
  (*sink)(DownloadProgress{std::string(id), phase, downloaded, total, attempt});
}

}  // namespace vlm::download
