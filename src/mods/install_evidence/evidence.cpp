/*
 * Judges recorded files by content. new_evidence_context sets the roots, budgets and deadline of a
 * run, open_evidence_root opens one root, and compare_installed_file opens each file beneath that
 * handle and hashes it, drawing down the context's byte budget as it goes. The file budget is left
 * to the caller to count. Separately, evidence_status reduces a record's counters to one verdict,
 * which write_evidence_record puts into its JSON.
 */
#include "mods/install_evidence/evidence.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/paths/paths.hpp"
#include "core/platform/file_identity.hpp"
#include "core/safe_fs/file_ops.hpp"
#include "core/util/ascii_text.hpp"
#include "core/util/digest.hpp"
#include "core/util/program_stop.hpp"
#include "games/roots/user_roots.hpp"

namespace vlm::install_evidence {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kOutsideRootText = "{} 不在允许的目录内 ({})";

#ifdef VLM_TEST_BUILD
// A function-local static gives the setter and the hashing loop the same hook, empty until a test
// sets one.
std::function<void(std::uint64_t)>& chunk_hook() {
  static std::function<void(std::uint64_t)> hook;
  return hook;
}
#endif

Result<platform::UniqueFd> open_below_root(const EvidenceRoot& root, const std::string& path) {
  const fs::path base(root.path);
  const fs::path file(path);
  // The root itself is refused too, as it leaves no file name to open.
  if (!paths::path_starts_with_components_exact(base, file) || paths::path_components_equal(base, file)) {
    return fail(AppError::path_escape(
        fmt::format(fmt::runtime(kOutsideRootText), paths::display_path(file), paths::display_path(base))));
  }
  // For root /g and file /g/mods/a.jar, the parent part is "mods" and the name "a.jar". Both steps
  // start from an open handle instead of looking up the full path again.
  const fs::path relative = file.lexically_relative(base);
  auto parent = safe_fs::open_dir_below(root.dir, relative.parent_path().native(), safe_fs::CreateMissing::No);
  if (!parent) return fail(std::move(parent.error()));
  auto opened = safe_fs::open_relative_no_reparse(*parent, relative.filename().native(), O_RDONLY,
                                                  safe_fs::Disposition::OpenExisting);
  if (!opened) return fail(std::move(opened.error()));
  if (!opened->status.is_regular()) return fail(AppError::io("not a regular file: " + paths::display_path(file)));
  return std::move(opened->fd);
}

}  // namespace

std::string_view file_state_text(FileState state) {
  switch (state) {
    case FileState::Matched: return "matched";
    case FileState::Modified: return "modified";
    case FileState::Missing: return "missing";
    case FileState::Unverified: return "unverified";
  }
  return "unverified";
}

std::string_view evidence_status_text(EvidenceStatus status) {
  switch (status) {
    case EvidenceStatus::Matched: return "matched";
    case EvidenceStatus::Mismatch: return "mismatch";
    case EvidenceStatus::Unverified: return "unverified";
  }
  return "unverified";
}

Result<EvidenceContext> new_evidence_context(const db::ManagerDb& db, const games::GameRecord& game,
                                             std::string_view game_id) {
  auto user_roots = game_roots::load_game_user_roots(db, game_id);
  if (!user_roots) return fail(std::move(user_roots.error()));
  EvidenceContext ctx;
  ctx.roots.push_back(game.root_path);
  for (const auto& [id, path] : *user_roots) ctx.roots.push_back(path);
  ctx.deadline = std::chrono::steady_clock::now() + kEvidenceTimeLimit;
  // Only the address is kept, so the caller's ManagerDb must outlive the context.
  ctx.db = &db;
  ctx.game_id = std::string(game_id);
  return ctx;
}

Result<EvidenceRoot> open_evidence_root(std::string_view path) {
  auto dir = safe_fs::open_path_on_local_volume(path, safe_fs::CreateMissing::No);
  if (!dir) return fail(std::move(dir.error()));
  return EvidenceRoot{std::string(path), std::move(*dir)};
}

Result<FileState> compare_installed_file(EvidenceContext& ctx, const EvidenceRoot& root, const records::InstalledFile& file,
                                         bool& limit_reached) {
  auto fd = open_below_root(root, file.path);
  if (!fd) return fail(std::move(fd.error()));
  auto before = platform::query_fd_status(fd->get());
  if (!before) return fail(std::move(before.error()));
  // A different size already proves a change, so nothing is read and no byte budget is spent.
  if (before->size != file.size) return FileState::Modified;
  // The whole size must fit in advance. After a 500 MiB file, 12 MiB of the 512 remain: a 20 MiB
  // file raises the limit, while a 10 MiB one can still be hashed. Bytes taken are not given back
  // if reading stops early.
  if (ctx.remaining_bytes < before->size) {
    limit_reached = true;
    return FileState::Unverified;
  }
  ctx.remaining_bytes -= before->size;

  util::Sha256 digest;
  std::array<char, kEvidenceChunkBytes> buffer{};
  std::uint64_t hashed = 0;
  // An empty file skips the loop, and the digest of no bytes is compared.
  while (hashed < file.size) {
    if (util::job_stopping(ctx.cancel.value_or(std::stop_token{}))) return fail(AppError::cancelled());
    if (std::chrono::steady_clock::now() >= ctx.deadline) {
      limit_reached = true;
      return FileState::Unverified;
    }
    // Never asks for more than the recorded size: 100000 bytes take full reads of 65536 and 34464.
    // Growth beyond that size is left to the status check after the loop.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), file.size - hashed));
    const ssize_t got = ::read(fd->get(), buffer.data(), want);
    if (got < 0) {
      // The retry passes the cancel and deadline tests again, so repeated signals cannot hold the
      // loop past either.
      if (errno == EINTR) continue;
      return fail(AppError::io_from_errno(errno, "read " + paths::display_path(file.path)));
    }
    // The file ended before the size it had when it was opened: it is being rewritten.
    if (got == 0) return FileState::Unverified;
    digest.update(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
    hashed += static_cast<std::uint64_t>(got);
#ifdef VLM_TEST_BUILD
    if (chunk_hook()) chunk_hook()(hashed);
#endif
  }

  auto after = platform::query_fd_status(fd->get());
  if (!after) return fail(std::move(after.error()));
  if (auto same = safe_fs::verify_regular_file_handle(fd->get(), file.path); !same) return fail(std::move(same.error()));
  // A size or modification time that moved during the read means the digest may mix old and new
  // content, so neither Matched nor Modified would be justified.
  if (after->size != before->size || after->modified_seconds != before->modified_seconds ||
      after->modified_nanoseconds != before->modified_nanoseconds) {
    return FileState::Unverified;
  }
  return util::equal_ignoring_ascii_case(digest.finish_hex(), file.sha256) ? FileState::Matched : FileState::Modified;
}

EvidenceStatus evidence_status(const EvidenceRecord& record, std::uint64_t listed) {
  // The order decides: one missing file gives Mismatch even if a limit also stopped the run,
  // because what was found stays true whatever was left unjudged.
  if (record.modified > 0 || record.missing > 0) return EvidenceStatus::Mismatch;
  if (record.unverified > 0 || record.limit_reached) return EvidenceStatus::Unverified;
  // Guards against files that were never counted: 2 matched of 3 listed, with no other counter
  // raised, is still Unverified. With nothing listed and nothing counted, the result is Matched.
  if (record.matched == listed) return EvidenceStatus::Matched;
  return EvidenceStatus::Unverified;
}

std::string write_evidence_record(const EvidenceRecord& record, std::uint64_t listed) {
  // The ordered type keeps keys in insertion order, where plain nlohmann json would sort them.
  nlohmann::ordered_json issues = nlohmann::ordered_json::array();
  for (const auto& issue : record.issues) {
    issues.push_back({{"path", issue.path}, {"state", file_state_text(issue.state)}});
  }
  nlohmann::ordered_json out;
  out["status"] = evidence_status_text(evidence_status(record, listed));
  out["matched"] = record.matched;
  out["modified"] = record.modified;
  out["missing"] = record.missing;
  out["unverified"] = record.unverified;
  out["limitReached"] = record.limit_reached;
  out["issues"] = std::move(issues);
  // Paths must be valid UTF-8 here, since dump() throws on other bytes by default.
  return out.dump();
}

#ifdef VLM_TEST_BUILD
void set_evidence_chunk_hook_for_testing(std::function<void(std::uint64_t)> hook) { chunk_hook() = std::move(hook); }
#endif

}  // namespace vlm::install_evidence
