/*
 * Brings an archive picked on the desktop into the staging directory, in two calls with a file
 * transaction between them. Planning copies the source into a scratch folder while holding the
 * file-transaction lock, hashes it, makes a plan that copies scratch to the artifact path, and
 * stores a row linking that transaction to the name, size and digest. Registration reads the row
 * back only once the transaction is committed, and rebuilds the artifact path from it. One
 * artifact id names both folders and the row, which lets a later import clear scratch that is no
 * longer needed.
 */
#include "mods/imports/desktop_import.hpp"
#include "mods/imports/import_copy_check.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <mutex>
#include <nlohmann/json.hpp>

#include "core/paths/paths.hpp"
#include "core/platform/fd_io.hpp"
#include "core/platform/unique_fd.hpp"
#include "core/safe_fs/file_ops.hpp"
#include "core/safe_fs/move_remove.hpp"
#include "core/util/ascii_text.hpp"
#include "core/util/digest.hpp"
#include "core/util/program_stop.hpp"
#include "core/util/utf8.hpp"
#include "core/util/uuid.hpp"
#include "files/transaction/plan.hpp"
#include "games/adapters/validate.hpp"
#include "mods/imports/import_source.hpp"
#include "records/file_plan.hpp"
#include "storage/location/file_transaction_lock.hpp"

namespace vlm::imports {
namespace {

namespace fs = std::filesystem;

// Counted in bytes of UTF-8, not characters: 58 three-byte characters plus ".zip" make 178 and
// pass, 59 make 181 and are refused.
constexpr std::size_t kMaxFilenameBytes = 180;
constexpr std::size_t kCopyChunkBytes = 65536;
// Scratch lies at import-scratch/<artifact id>/<filename>. The sweep takes the folder name as the
// artifact id, so the id must stay the direct child of this folder.
constexpr std::string_view kScratchFolder = "import-scratch";
// Registration rebuilds the path of a committed import from this name, so changing it would lose
// track of artifacts already in staging.
constexpr std::string_view kImportsFolder = "imports";
constexpr std::string_view kFilenameUtf8Text = "Import filename must be valid UTF-8";
constexpr std::string_view kPortableNameText = "Import requires a single portable filename";
constexpr std::string_view kExtensionText = "Only jar/zip/mrpack/7z/rar/tar.gz/tgz archives can be imported";
constexpr std::string_view kPlanChangedText = "Import scratch or destination changed before planning";
// Compared with the end of the name, ignoring ASCII case. ".tar.gz" is listed whole, so
// "Pack.TAR.GZ" passes while "notes.gz" does not.
constexpr std::array<std::string_view, 7> kExtensions{".jar", ".zip", ".mrpack", ".7z", ".rar", ".tar.gz", ".tgz"};

// Written while the transaction is still only planned, so a row alone does not prove that the
// artifact exists; both queries below also ask for the committed status.
constexpr std::string_view kInsertImportSql =
    "INSERT INTO desktop_archive_imports(transaction_id, artifact_id, filename, size, sha256) "
    "VALUES (?1, ?2, ?3, ?4, ?5)";
constexpr std::string_view kCommittedImportSql =
    "SELECT i.artifact_id,i.filename,i.size,i.sha256 FROM desktop_archive_imports i JOIN file_transactions t "
    "ON t.id=i.transaction_id WHERE t.id=?1 AND t.status='committed'";
// Whether a scratch folder belongs to an import whose copy was committed. The scratch of a failed,
// cancelled or rolled back import, and of one that never got its row, stays for the user to look at.
constexpr std::string_view kScratchFinishedSql =
    "SELECT EXISTS(SELECT 1 FROM desktop_archive_imports i JOIN file_transactions t ON t.id=i.transaction_id "
    "WHERE i.artifact_id=?1 AND t.status='committed')";

// Held for the whole of planning, so one import is planned at a time in this process. It is taken
// before the file-transaction lock and the database lock; keep that order.
std::mutex& import_mutex() {
  static std::mutex mutex;
  return mutex;
}

AppError source_changed() { return AppError::conflict(std::string(kSourceChangedText)); }

// Yields the bare name that both staging paths and the stored row use. UTF-8 is checked first
// because the name later goes into JSON, whose dump throws on invalid text. A selection ending in
// a slash has an empty filename and is refused.
Result<std::string> check_filename(const fs::path& selected) {
  const std::string name = selected.filename().native();
  if (!util::is_valid_utf8(name)) return fail(AppError::invalid(std::string(kFilenameUtf8Text)));
  // The leading dot rules out hidden names as well as "." and "..". A backslash is a legal
  // filename character on Linux, so it has to be refused explicitly.
  if (name.empty() || name.size() > kMaxFilenameBytes || name.starts_with('.') ||
      name.find_first_of("/\\") != std::string::npos) {
    return fail(AppError::invalid(std::string(kPortableNameText)));
  }
  if (auto ok = adapters::validate_package_relative_path(name, false); !ok) return fail(std::move(ok.error()));
  if (auto ok = paths::validate_relative_path_text({}, name); !ok) return fail(std::move(ok.error()));
  const bool supported = std::ranges::any_of(kExtensions, [&](std::string_view ext) {
    return name.size() > ext.size() && util::ends_with_ignoring_ascii_case(name, ext);
  });
  if (!supported) return fail(AppError::unsupported(std::string(kExtensionText)));
  return name;
}

// Streams up to `limit` bytes from `from` into the digest (and into `to` when given); one byte
// more than `expected` means the file grew while it was read. The program's end stops it before
// the next chunk, as a cancel would: a copy keeps what it wrote so far.
Result<std::uint64_t> stream_digest(int from, int to, std::uint64_t expected, util::Sha256& digest) {
  std::array<char, kCopyChunkBytes> buffer{};
  // With 100000 bytes expected, full reads bring 65536, then 34464, then 0, which ends the loop. A
  // file grown by one byte reaches 100001 and fails.
  const std::uint64_t limit = std::min(expected, kMaxImportBytes);
  std::uint64_t total = 0;
  while (true) {
    if (util::program_stopping()) return fail(AppError::cancelled());
    const ssize_t got = ::read(from, buffer.data(), buffer.size());
    if (got < 0) {
      // The retry passes the stop check again, so a signal that also asks the program to end is
      // noticed before another read.
      if (errno == EINTR) continue;
      return fail(AppError::io_from_errno(errno, "read import source"));
    }
    if (got == 0) break;
    total += static_cast<std::uint64_t>(got);
    // Tested before the chunk is hashed or written, so bytes beyond the limit never reach the
    // copy. A file that ends early is not an error here: the smaller total is returned and the
    // caller compares it.
    if (total > limit) return fail(source_changed());
    const std::string_view chunk(buffer.data(), static_cast<std::size_t>(got));
    digest.update(chunk);
    // A negative descriptor means hash only, as the read-back of the scratch file does.
    if (to >= 0) {
      if (auto ok = platform::write_all(to, chunk); !ok) return fail(std::move(ok.error()));
    }
  }
  return total;
}

struct Snapshot {
  std::uint64_t size = 0;
  std::string sha256;
};

// Copies the open source into the new scratch file and reads the copy back, proving between the
// passes that the source stayed the same object.
Result<Snapshot> copy_snapshot(const transaction::TransactionContext& ctx, const fs::path& selected,
                               const ImportSource& source, int in, const SourceIdentity& first, const fs::path& scratch) {
  auto out = safe_fs::create_file_new(scratch.native());
  if (!out) return fail(std::move(out.error()));
  // The scratch file is read back below through this same descriptor.
  platform::UniqueFd scratch_fd(::open(scratch.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!scratch_fd) return fail(AppError::io_from_errno(errno, "open " + scratch.string()));
  util::Sha256 copy_digest;
  auto copied = stream_digest(in, out->get(), first.size, copy_digest);
  if (!copied) return fail(std::move(copied.error()));
  // Flushed and closed with both results checked, so a late write error fails the import before a
  // plan can refer to the copy.
  if (::fsync(out->get()) != 0) return fail(AppError::io_from_errno(errno, "flush " + scratch.string()));
  if (auto ok = platform::close_checked(*out, scratch); !ok) return fail(std::move(ok.error()));
  // Catches a source that shrank during the copy, which the streaming loop lets through.
  if (*copied != first.size) return fail(source_changed());
  if (auto ok = check_import_source_unchanged(ctx.paths, selected, source.final_path, in, first); !ok) {
    return fail(std::move(ok.error()));
  }
  util::Sha256 verify_digest;
  // Bounded by the source's size as well, so a scratch file that grew since it was written also
  // ends in the conflict.
  auto verified = stream_digest(scratch_fd.get(), -1, first.size, verify_digest);
  if (!verified) return fail(std::move(verified.error()));
  // Repeated after the read-back, so the source must still match its first identity when the copy
  // has been proved, not just when it was made.
  if (auto ok = check_import_source_unchanged(ctx.paths, selected, source.final_path, in, first); !ok) {
    return fail(std::move(ok.error()));
  }
  std::string sha = copy_digest.finish_hex();
  // The digest of the bytes read from the source must equal that of the bytes read back from
  // scratch; the length comparison comes first and settles a shortened copy.
  if (*verified != *copied || verify_digest.finish_hex() != sha) return fail(source_changed());
  return Snapshot{*copied, std::move(sha)};
}

// Steps 6 to 11: under the file-transaction lock, from the source's checks to the verified copy.
Result<Snapshot> take_snapshot(const transaction::TransactionContext& ctx, const fs::path& selected, const fs::path& scratch,
                               const fs::path& artifact) {
  auto source = validate_import_source(ctx.paths, selected);
  if (!source) return fail(std::move(source.error()));
  // O_NONBLOCK keeps the open from hanging if the path has become a FIFO; the handle check that
  // follows judges what was opened. O_NOFOLLOW refuses a symbolic link as the last component.
  platform::UniqueFd in(::open(source->final_path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!in) return fail(AppError::io_from_errno(errno, "open " + source->final_path.string()));
  auto first = check_import_handle(in.get());
  if (!first) return fail(std::move(first.error()));
  // The identity is taken twice from the same descriptor and must agree before any byte is copied.
  // The first one stays the reference for all later comparisons.
  auto second = check_import_handle(in.get());
  if (!second) return fail(std::move(second.error()));
  if (*second != *first) return fail(source_changed());
  if (auto ok = check_import_source_unchanged(ctx.paths, selected, source->final_path, in.get(), *first); !ok) {
    return fail(std::move(ok.error()));
  }

  const fs::path scratch_root = ctx.paths.staging_dir() / kScratchFolder;
  // Both paths are checked before anything is created, and the scratch side again after each
  // folder is made and after the copy, since an earlier answer says nothing about folders that did
  // not exist yet.
  for (const auto& path : {scratch, artifact}) {
    if (auto ok = check_staging_path(ctx.paths, path); !ok) return fail(std::move(ok.error()));
  }
  // The test is on the artifact's id folder, not just the file in it, so nothing may have claimed
  // that id under imports.
  if (auto ok = check_target_absent(artifact.parent_path()); !ok) return fail(std::move(ok.error()));
  if (auto ok = safe_fs::ensure_dir_path(scratch_root.native()); !ok) return fail(std::move(ok.error()));
  if (auto ok = check_staging_path(ctx.paths, scratch_root); !ok) return fail(std::move(ok.error()));
  // The root above is shared by all imports and may already exist; this folder belongs to one
  // artifact id and has to be new.
  if (auto ok = safe_fs::create_dir_new(scratch.parent_path().native()); !ok) return fail(std::move(ok.error()));
  if (auto ok = check_staging_path(ctx.paths, scratch); !ok) return fail(std::move(ok.error()));
  auto snapshot = copy_snapshot(ctx, selected, *source, in.get(), *first, scratch);
  if (!snapshot) return snapshot;
  if (auto ok = check_staging_path(ctx.paths, scratch); !ok) return fail(std::move(ok.error()));
  return snapshot;
}

// Builds the reply for the caller as JSON text, with keys in the order they are assigned.
std::string write_result(std::string_view filename, std::string_view selected, const fs::path& artifact,
                         const Snapshot& snapshot, const records::FilePlan& plan) {
  nlohmann::ordered_json out;
  out["filename"] = filename;
  out["sourcePath"] = selected;
  out["artifactPath"] = paths::display_path(artifact);
  out["sha256"] = snapshot.sha256;
  out["size"] = snapshot.size;
  // The plan writer returns text; parsing it nests the plan as an object instead of a quoted
  // string.
  out["plan"] = nlohmann::ordered_json::parse(records::write_file_plan(transaction::strip_plan_verbatim_prefixes(plan)));
  out["warnings"] = {kSnapshotWarning, kIntegrityWarning};
  return out.dump();
}

}  // namespace

// The status condition leaves a transaction that has moved past planning untouched, and updating
// no row still counts as success. It works on the caller's connection, under the database lock the
// caller holds.
Status fail_planned_transaction(db::Connection& conn, std::string_view transaction_id) {
  auto done = conn.execute("UPDATE file_transactions SET status='failed' WHERE id=?1 AND status='planned'",
                           {std::string(transaction_id)});
  if (!done) return fail(std::move(done.error()));
  return {};
}

// Planning runs this under the file-transaction lock before it creates its own scratch folder. An
// error here stops the new import.
Status sweep_import_scratch(const transaction::TransactionContext& ctx) {
  const fs::path scratch_root = ctx.paths.staging_dir() / kScratchFolder;
  std::error_code ec;
  // A missing folder means there is nothing to sweep. The status is read without following links,
  // so a symbolic link in its place is left alone too.
  if (!fs::is_directory(fs::symlink_status(scratch_root, ec))) return {};
  if (auto ok = check_staging_path(ctx.paths, scratch_root); !ok) return ok;
  // Folders are collected first and removed afterwards, so the directory is not altered while it
  // is being listed.
  std::vector<fs::path> folders;
  for (fs::directory_iterator it(scratch_root, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) folders.push_back(it->path());
  }
  if (ec) return fail(AppError::io_from_errno(ec.value(), "list " + scratch_root.string()));
  for (const auto& folder : folders) {
    auto finished = [&] {
      // The database lock covers just this query and is released before the tree is deleted.
      auto guard = ctx.db.lock();
      return guard->query_scalar<bool>(kScratchFinishedSql, {folder.filename().native()});
    }();
    if (!finished) return fail(std::move(finished.error()));
    // A folder whose name matches no import row also gives false, and so is kept.
    if (!*finished) continue;
    auto identity = safe_fs::stat_path(folder.native());
    if (!identity) return fail(std::move(identity.error()));
    if (!*identity) continue;
    // The identity read just above is passed along, so a different folder that has since taken the
    // same path is not deleted.
    if (auto ok = safe_fs::remove_dir_tree_if_same(folder.native(), **identity); !ok) return ok;
  }
  return {};
}

Result<std::string> plan_desktop_archive_import(const transaction::TransactionContext& ctx, std::string_view selected) {
  std::lock_guard import_lock(import_mutex());
  const fs::path selected_path(selected);
  auto filename = check_filename(selected_path);
  if (!filename) return fail(std::move(filename.error()));
  const std::string artifact_id = util::new_uuid_v4();
  const fs::path scratch = ctx.paths.staging_dir() / kScratchFolder / artifact_id / *filename;
  const fs::path artifact = ctx.paths.staging_dir() / kImportsFolder / artifact_id / *filename;

  // The lambda limits how long the file-transaction lock is held: it is released before the plan
  // is created, which is why the staging paths are checked again below.
  auto snapshot = [&]() -> Result<Snapshot> {
    auto lock = storage_location::lock_global_state();
    if (auto ok = sweep_import_scratch(ctx); !ok) return fail(std::move(ok.error()));
    return take_snapshot(ctx, selected_path, scratch, artifact);
  }();
  if (!snapshot) return fail(std::move(snapshot.error()));
  // No plan is made once the program's end is asked for: the scratch copy stays, as a cancelled
  // import's does, without a transaction.
  if (util::program_stopping()) return fail(AppError::cancelled());

  for (const auto& path : {scratch, artifact}) {
    if (auto ok = check_staging_path(ctx.paths, path); !ok) return fail(std::move(ok.error()));
  }
  if (auto ok = check_target_absent(artifact.parent_path()); !ok) return fail(std::move(ok.error()));

  const auto desktop = ctx.with_desktop(true);
  // The plan copies from scratch, not from the user's file, so later edits of the original cannot
  // alter what was hashed.
  auto planned = transaction::create_generic_file_plan(desktop, {records::CopyOp{scratch.native(), artifact.native()}},
                                                       std::string(kImportSummaryPrefix) + *filename);
  if (!planned) return fail(std::move(planned.error()));
  auto plan = transaction::set_plan_review_requirement(desktop, planned->id);
  if (!plan) return fail(std::move(plan.error()));

  auto guard = ctx.db.lock();
  const ExpectedImportCopy expected{scratch, artifact, snapshot->size, snapshot->sha256};
  // The plan must hold exactly one entry that agrees with the measured copy. The count is tested
  // first because front() on an empty list is undefined. On a mismatch the transaction is marked
  // failed, so no planned one is left behind for a copy that was not verified.
  if (plan->entries.size() != 1 || !matches_import_copy_entry(expected, plan->entries.front())) {
    if (auto ok = fail_planned_transaction(guard.conn(), plan->id); !ok) return fail(std::move(ok.error()));
    return fail(AppError::conflict(std::string(kPlanChangedText)));
  }
  // Stored before the result is returned, so a caller who knows the plan's id can rely on its row
  // being there.
  auto inserted = guard->execute(
      kInsertImportSql, {plan->id, artifact_id, *filename, static_cast<std::int64_t>(snapshot->size), snapshot->sha256});
  if (!inserted) return fail(std::move(inserted.error()));
  return write_result(*filename, selected, artifact, *snapshot, *plan);
}

// Called after the planned transaction has run. The import row and the game are read under one
// hold of the database lock.
Result<DesktopImport> register_desktop_import(const transaction::TransactionContext& ctx, std::string_view game_id,
                                              std::string_view transaction_id) {
  auto guard = ctx.db.lock();
  auto row = guard->query_optional(kCommittedImportSql, {std::string(transaction_id)},
                                   [](const db::Row& r) -> Result<DesktopImport> {
                                     DesktopImport out;
                                     auto id = r.get<std::string>(0);
                                     auto name = r.get<std::string>(1);
                                     auto size = r.get<std::int64_t>(2);
                                     auto sha = r.get<std::string>(3);
                                     if (!id) return fail(std::move(id.error()));
                                     if (!name) return fail(std::move(name.error()));
                                     if (!size) return fail(std::move(size.error()));
                                     if (!sha) return fail(std::move(sha.error()));
                                     out.artifact_id = std::move(*id);
                                     out.filename = std::move(*name);
                                     out.size = static_cast<std::uint64_t>(*size);
                                     out.sha256 = std::move(*sha);
                                     return out;
                                   });
  if (!row) return fail(std::move(row.error()));
  // An unknown transaction id, one that is not an import and one not yet committed all give no
  // row, and so the same refusal.
  if (!*row) return fail(AppError::denied(std::string(kNotCommittedImportText)));
  auto game = games::load_registered_game(guard.conn(), game_id);
  if (!game) return fail(std::move(game.error()));
  DesktopImport out = std::move(**row);
  out.game = std::move(*game);
  // The path is not stored but put together from the id and filename; it must keep the layout used
  // when planning.
  out.artifact_path = ctx.paths.staging_dir() / kImportsFolder / out.artifact_id / out.filename;
  return out;
}

}  // namespace vlm::imports
