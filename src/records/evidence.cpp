/*
 * Turns per-file check results into one evidence record and answers two yes/no questions about
 * stored status texts. The tally gathers state through record(), which counts a file and may list
 * it as an example; finish() then derives the totals and the status from a copy, so it can be
 * called repeatedly. The status rules are plain text comparisons that share no state with the
 * tally.
 */
#include "records/evidence.hpp"

#include <array>
#include <algorithm>

namespace vlm::records {
namespace {

// Control characters are C0, DEL and C1; a listed path is shown to the model as it stands.
bool has_control_character(std::string_view path) {
  for (std::size_t i = 0; i < path.size(); ++i) {
    // Where char is signed, bytes from 0x80 up would be negative and count as below 0x20, so
    // without the cast any non-ASCII path would be refused.
    const auto byte = static_cast<unsigned char>(path[i]);
    if (byte < 0x20 || byte == 0x7F) return true;
    // C1 controls U+0080..U+009F are encoded as C2 80..C2 9F.
    if (byte == 0xC2 && i + 1 < path.size()) {
      const auto next = static_cast<unsigned char>(path[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

}  // namespace

void FileEvidenceTally::record(std::string_view relative_path, FileState state) {
  ++examined_;
  switch (state) {
    // Returns rather than breaks, so a matched file never reaches the issue list.
    case FileState::Matched: ++counts_.matched; return;
    case FileState::Modified: ++counts_.modified; break;
    case FileState::Missing: ++counts_.missing; break;
    case FileState::Unverified: ++counts_.unverified; break;
  }
  // A path that fails a test is left out of the list only; its count above stands.
  if (counts_.issues.size() < kMaxEvidenceIssues && relative_path.size() <= kMaxEvidenceIssuePathBytes &&
      !has_control_character(relative_path)) {
    counts_.issues.push_back(FileIssue{std::string(relative_path), state});
  }
}

FileEvidence FileEvidenceTally::finish() const {
  FileEvidence evidence = counts_;
  evidence.limit_reached = limit_reached_;
  // The comparison keeps the unsigned subtraction from wrapping. With 10 manifest files and 6
  // examined, all matched, unverified becomes 4 and the status Unverified.
  if (manifest_files_ > examined_) evidence.unverified += manifest_files_ - examined_;
  if (evidence.modified > 0 || evidence.missing > 0) {
    evidence.status = EvidenceStatus::Mismatch;
  } else if (evidence.unverified > 0 || evidence.limit_reached) {
    // An empty manifest ends as Matched (0 == 0), unless the limit was reached.
    evidence.status = EvidenceStatus::Unverified;
  } else if (evidence.matched == manifest_files_) {
    evidence.status = EvidenceStatus::Matched;
  } else {
    evidence.status = EvidenceStatus::Unverified;
  }
  return evidence;
}

bool install_row_ties_archive(std::string_view status, bool removed_from_list) {
  constexpr std::array<std::string_view, 4> kReleased = {"purged", "removed_missing", "uninstalled", "rolled_back"};
  if (std::find(kReleased.begin(), kReleased.end(), status) != kReleased.end()) return false;
  // A status not named here ties the archive, so a new status blocks until it is listed.
  return !(status == "planned" && removed_from_list);
}

AppError archive_still_tied_error() { return AppError::invalid("此归档仍有关联安装或待处理计划，请先卸载或取消计划"); }

bool transaction_blocks_skill(std::string_view status) {
  return status == "applying" || status == "rolling_back" || status == "recovery_failed";
}

}  // namespace vlm::records
