/*
 * Compares platform answers with the local package record, without any request of its own.
 * upload_cleared_for_publish runs check_uploaded_file first, so the scan report is weighed only
 * for a file that matches the package. match_published_work then stands apart: it looks for a
 * single work carrying the file and gives no id when in doubt.
 */
#include "mcp/plugin_publish_remote/upload_checks.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "mcp/plugin_publish_remote/uncertain.hpp"

namespace vlm::plugin_publish {
namespace {

constexpr std::string_view kZipContentType = "application/zip";
constexpr std::string_view kStatusReady = "ready";
constexpr std::string_view kStatusPending = "pending";
constexpr std::string_view kStatusUploading = "uploading";
constexpr std::array<std::string_view, 4> kFlaggedVerdicts = {"unsafe", "blocked", "malicious", "suspicious"};
constexpr std::string_view kCleanVerdict = "clean";
constexpr std::string_view kSkippedScan = "skipped";
constexpr std::string_view kCompleteScan = "complete";
constexpr std::string_view kPublicVisibility = "public";
constexpr std::string_view kLatestVersion = "latest";

bool is_flagged(std::string_view verdict) { return std::ranges::find(kFlaggedVerdicts, verdict) != kFlaggedVerdicts.end(); }

// A work without a file list holds nothing, so a work found through this can have its `files`
// dereferenced.
bool holds_file(const records::OwnWork& work, std::int64_t file_id) {
  return work.files &&
         std::ranges::any_of(*work.files, [&](const records::OwnAttachment& a) { return a.file_id == file_id; });
}

}  // namespace

Status check_uploaded_file(const records::UploadStatus& status, const records::PublicPackage& package,
                           std::optional<std::int64_t> expected_file_id) {
  const records::UploadedFile& file = status.file;
  const bool id_ok = file.id >= 1 && (!expected_file_id || file.id == *expected_file_id);
  // An empty hash passes here, but the "ready" branch below still demands the archive's hash.
  const bool sha_ok = file.sha256.empty() || file.sha256 == package.archive_sha256;
  const bool fits = file.original_name == package.archive_name && file.content_type == kZipContentType &&
                    file.size_bytes == package.archive_size && status.uploaded_bytes <= file.size_bytes;
  // Stays false for a status outside the three known ones, so an unfamiliar status is refused.
  bool status_ok = false;
  if (file.status == kStatusPending || file.status == kStatusUploading) {
    status_ok = true;
  } else if (file.status == kStatusReady) {
    status_ok = file.sha256 == package.archive_sha256 && status.uploaded_bytes == file.size_bytes;
  }
  if (!(id_ok && fits && sha_ok && status_ok)) return fail(platform_request_uncertain_error());
  return {};
}

Result<bool> upload_cleared_for_publish(const records::UploadStatus& status, const records::PublicPackage& package) {
  // Passing the file's own id makes the id comparison trivially true; the id must still be at
  // least 1.
  if (auto ok = check_uploaded_file(status, package, status.file.id); !ok) return fail(std::move(ok.error()));
  if (status.file.status != kStatusReady || !status.safety) return false;
  const records::Safety& safety = *status.safety;
  // Tested before manual review, so a review does not lift a block.
  if (safety.blocked) return fail(AppError::denied(std::string(kScanBlockedText)));
  // One flagged verdict outweighs a clean one: "clean" with a vt_verdict of "suspicious" is not
  // cleared unless manually reviewed.
  if (is_flagged(safety.verdict) || is_flagged(safety.vt_verdict)) return safety.manually_reviewed;
  if (safety.manually_reviewed) return true;
  if (safety.scan_state == kSkippedScan) return false;
  if (safety.verdict == kCleanVerdict) return true;
  // Reached when the first verdict is neither flagged nor clean, for example empty; the second
  // scan must then be both finished and clean.
  return safety.vt_state == kCompleteScan && safety.vt_verdict == kCleanVerdict;
}

std::optional<std::int64_t> match_published_work(const std::optional<std::vector<records::OwnWork>>& works,
                                                 std::int64_t file_id, const records::PublicPackage& package) {
  // 19 works are searched; 20 give no answer, even if one matches.
  if (!works || works->size() >= kUntrustedWorksPage) return std::nullopt;
  const auto found = std::ranges::find_if(*works, [&](const records::OwnWork& w) { return holds_file(w, file_id); });
  if (found == works->end()) return std::nullopt;
  // A second work with the same file makes the match ambiguous, so neither is chosen.
  if (std::any_of(std::next(found), works->end(), [&](const records::OwnWork& w) { return holds_file(w, file_id); })) {
    return std::nullopt;
  }
  const records::OwnWork& work = *found;
  if (work.files->size() != 1) return std::nullopt;
  const records::OwnAttachment& attachment = work.files->front();
  // Text fields are compared exactly, so a title differing by one space gives no match.
  const bool fits = work.id >= 1 && work.status == package.work_status && work.title == package.title &&
                    work.summary == package.summary && work.mod_version == package.version &&
                    attachment.name == package.archive_name && attachment.size_bytes == package.archive_size &&
                    attachment.visibility == kPublicVisibility && attachment.version_type == kLatestVersion;
  if (!fits) return std::nullopt;
  return work.id;
}

}  // namespace vlm::plugin_publish
