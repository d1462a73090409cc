// Install file evidence: how an install's files on disk compare with what it installed (counts,
// an overall status and at most four example paths, never contents), and two rules over stored
// states that sit beside it. Pure; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/error/app_error.hpp"
#include "core/json/describe.hpp"

namespace vlm::records {

enum class EvidenceStatus : std::uint8_t { Matched, Mismatch, Unverified };
enum class FileState : std::uint8_t { Matched, Modified, Missing, Unverified };

struct FileIssue {
  std::string path;  // relative to the install root
  FileState state = FileState::Unverified;

  bool operator==(const FileIssue&) const = default;
};

// Written only. Built through FileEvidenceTally so that its invariants hold.
struct FileEvidence {
  EvidenceStatus status = EvidenceStatus::Matched;
  std::uint64_t matched = 0;
  std::uint64_t modified = 0;
  std::uint64_t missing = 0;
  std::uint64_t unverified = 0;
  bool limit_reached = false;
  std::vector<FileIssue> issues;

  bool operator==(const FileEvidence&) const = default;
};

inline constexpr std::size_t kMaxEvidenceIssues = 4;
inline constexpr std::size_t kMaxEvidenceIssuePathBytes = 512;

// Counts the outcome of each file of a manifest in the order they are examined.
class FileEvidenceTally {
 public:
  explicit FileEvidenceTally(std::uint64_t manifest_files) : manifest_files_(manifest_files) {}

  // One examined file. A file that is not matched is listed while fewer than four are listed and
  // its path is at most 512 bytes without control characters (below 32, or 127 to 159).
  void record(std::string_view relative_path, FileState state);
  // The budget ran out: the files not examined yet count as unverified, and the limit is reported.
  void stop_at_budget() { limit_reached_ = true; }
  // The evidence; files never examined count as unverified. Status: mismatch when anything is
  // modified or missing, else unverified when anything is unverified or the limit was reached,
  // else matched when every manifest file matched, else unverified.
  FileEvidence finish() const;

 private:
  std::uint64_t manifest_files_;
  std::uint64_t examined_ = 0;
  bool limit_reached_ = false;
  FileEvidence counts_;
};

// Whether an install row still ties its archive to the game: not when its status is "purged",
// "removed_missing", "uninstalled" or "rolled_back", nor when it is "planned" and already removed
// from the list.
bool install_row_ties_archive(std::string_view status, bool removed_from_list);
// Invalid "此归档仍有关联安装或待处理计划，请先卸载或取消计划": the refusal while a row ties the archive.
AppError archive_still_tied_error();

// Whether a file transaction of a skill in this status keeps the skill from loading ("applying",
// "rolling_back", "recovery_failed").
bool transaction_blocks_skill(std::string_view status);
// "Skill 文件事务待恢复".
inline constexpr std::string_view kSkillTransactionPending = "Skill 文件事务待恢复";

}  // namespace vlm::records

template <>
struct vlm::json::Enum<vlm::records::EvidenceStatus> {
  static constexpr std::string_view names[] = {"matched", "mismatch", "unverified"};
};
template <>
struct vlm::json::Enum<vlm::records::FileState> {
  static constexpr std::string_view names[] = {"matched", "modified", "missing", "unverified"};
};

template <>
struct vlm::json::Record<vlm::records::FileIssue> {
  using T = vlm::records::FileIssue;
  static constexpr std::string_view name = "FileIssue";
  static constexpr auto fields = std::tuple{field("path", &T::path), field("state", &T::state)};
};

template <>
struct vlm::json::Record<vlm::records::FileEvidence> {
  using T = vlm::records::FileEvidence;
  static constexpr std::string_view name = "FileEvidence";
  static constexpr auto fields = std::tuple{field("status", &T::status),         field("matched", &T::matched),
                                            field("modified", &T::modified),     field("missing", &T::missing),
                                            field("unverified", &T::unverified), field("limitReached", &T::limit_reached),
                                            field("issues", &T::issues)};
};
