// Whether the files an install recorded are still on disk and unchanged, judged only by their
// content: each file is opened below a registered root of its game through the safe file layer,
// its size compared and its SHA-256 recomputed. One run is bounded by a file budget, a byte budget
// and a deadline, and says so instead of claiming a verdict when a limit stopped it. Hashing reads
// the disk without the database lock; callers hold the file-transaction lock for the run.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/app_error.hpp"
#include "core/safe_fs/directory_handle.hpp"
#include "games/registry/game_record.hpp"
#include "records/install.hpp"
#include "storage/db/manager_db.hpp"

namespace vlm::install_evidence {

inline constexpr std::chrono::seconds kEvidenceTimeLimit{8};
inline constexpr std::uint64_t kEvidenceFileBudget = 256;
inline constexpr std::uint64_t kEvidenceByteBudget = 512ull * 1024 * 1024;
inline constexpr std::size_t kEvidenceChunkBytes = 65536;

enum class FileState { Matched, Modified, Missing, Unverified };
enum class EvidenceStatus { Matched, Mismatch, Unverified };

std::string_view file_state_text(FileState state);
std::string_view evidence_status_text(EvidenceStatus status);

// One evidence run for a game.
struct EvidenceContext {
  std::vector<std::string> roots;  // the game's root first, then its user roots
  std::chrono::steady_clock::time_point deadline;
  const db::ManagerDb* db = nullptr;
  std::string game_id;
  std::uint64_t remaining_files = kEvidenceFileBudget;
  std::uint64_t remaining_bytes = kEvidenceByteBudget;
  std::optional<std::stop_token> cancel;
};

// The context of a run that starts now; reads the game's user roots (database lock per query).
Result<EvidenceContext> new_evidence_context(const db::ManagerDb& db, const games::GameRecord& game,
                                             std::string_view game_id);

// A root folder of the run, opened once and kept open.
struct EvidenceRoot {
  std::string path;
  safe_fs::DirectoryHandle dir;
};
Result<EvidenceRoot> open_evidence_root(std::string_view path);

// Judges one recorded file below `root`. Opening it fails as the safe file layer does (the caller
// counts a missing file as missing, any other failure as unverified); a file outside the root is a
// PathEscape. Budget and deadline never fail: they raise `limit_reached` and give Unverified. A
// raised cancel token, or the program's end, ends it with Cancelled. Uses one 64 KiB buffer and
// reads the file once.
Result<FileState> compare_installed_file(EvidenceContext& ctx, const EvidenceRoot& root, const records::InstalledFile& file,
                                         bool& limit_reached);

struct EvidenceIssue {
  std::string path;
  FileState state = FileState::Unverified;
};

struct EvidenceRecord {
  std::uint64_t matched = 0;
  std::uint64_t modified = 0;
  std::uint64_t missing = 0;
  std::uint64_t unverified = 0;
  bool limit_reached = false;
  std::vector<EvidenceIssue> issues;
};

// Mismatch when a file was modified or missing; otherwise unverified when one was not judged or a
// limit stopped the run; otherwise matched when all `listed` files matched; else unverified.
EvidenceStatus evidence_status(const EvidenceRecord& record, std::uint64_t listed);
// {"status","matched","modified","missing","unverified","limitReached","issues":[{"path","state"}]}.
std::string write_evidence_record(const EvidenceRecord& record, std::uint64_t listed);

#ifdef VLM_TEST_BUILD
// Called after each chunk was hashed, with the bytes hashed so far; tests change the file there.
void set_evidence_chunk_hook_for_testing(std::function<void(std::uint64_t)> hook);
#endif

}  // namespace vlm::install_evidence
