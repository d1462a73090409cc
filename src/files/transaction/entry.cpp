/*
 * Carries out one journal entry of a transaction: it parks what stands at the target, builds new
 * content under a work name, and renames it into place. Every rename that touches the user's paths
 * goes through apply_move_op, which stores it in the journal before making it, so an interrupted
 * entry can be traced back. Objects are followed by file identity and content by fingerprint, both
 * taken at the pre-check or preview and compared again here. When a rename would cross volumes,
 * the entry falls back to copying, checking the copy and parking the original on its own volume.
 */
#include "files/transaction/entry.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "core/paths/paths.hpp"
#include "core/platform/fd_io.hpp"
#include "core/platform/io_events.hpp"
#include "core/platform/unique_fd.hpp"
#include "core/safe_fs/file_ops.hpp"
#include "core/safe_fs/held_directory.hpp"
#include "core/safe_fs/move_remove.hpp"
#include "core/safe_fs/safe_path.hpp"
#include "core/util/uuid.hpp"
#include "files/transaction/fingerprint.hpp"
#include "files/transaction/journal_store.hpp"
#include "files/transaction/plan.hpp"
#include "files/transaction/plan_ops.hpp"
#include "files/transaction/steps.hpp"

namespace vlm::transaction {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMissingOverwriteParkText = "缺少覆盖保留路径";
constexpr std::string_view kMissingSourceIdentityText = "缺少移动源身份";
constexpr std::string_view kMissingSourceParkText = "缺少跨磁盘保留路径";
constexpr std::string_view kLibrarySourceReplacedText = "模组库复制源已被替换";
constexpr std::string_view kPayloadName = "payload";
constexpr std::string_view kArchiveFolderName = "archive";
constexpr std::string_view kArchiveUnavailableText = "归档操作尚不可用";

// Tells a rename refused because source and destination lie on different volumes from every other
// I/O failure; only this one may lead to the copying route.
bool crosses_devices(const AppError& error) { return error.kind() == ErrorKind::Io && error.os_kind() == "crosses devices"; }

// The path must be absolute and open on a local volume.
Status open_agent_path(std::string_view path) {
  auto parsed = safe_fs::parse_safe_path(path);
  if (!parsed) return fail(AppError::path_escape(shown_path(path)));
  return {};
}

// Unguarded calls always pass true as the last argument. Guarded ones, used for archive sources
// and targets, pass the scope's own relaxed setting, so they are stricter whenever that is false.
Status unchanged(const TransactionContext& ctx, const ApplyScope& scope, std::string_view path, bool guarded = false) {
  auto ok = verify_plan_path_unchanged(ctx, scope.registered, path, guarded ? scope.relaxed : true);
  if (!ok) return fail(std::move(ok.error()));
  return {};
}

Result<platform::FileIdentity> identity_of(std::string_view path) { return retained_identity_error(path); }

Status ensure_work_folder(const std::string& work) {
  struct stat st {};
  // lstat does not follow links, so a symbolic link standing at the work path does not pass for
  // the folder.
  if (::lstat(work.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  // Parks of originals land beside the work folder: its name goes to the disk first.
  return ensure_folder_durable(work);
}

// A library copy reads from the source it identified at the pre-check, and nothing else.
Status copy_identified_source(std::string_view source, const platform::FileIdentity& expected, const std::string& payload) {
  auto from = safe_fs::open_file_read(source);
  if (!from) return fail(std::move(from.error()));
  // The identity is asked of the open descriptor, not of the path, so a file swapped in after the
  // open cannot be mistaken for the one being read.
  auto identity = safe_fs::query_handle_identity(from->get());
  if (!identity) return fail(std::move(identity.error()));
  if (*identity != expected) return fail(AppError::conflict(std::string(kLibrarySourceReplacedText)));
  auto to = safe_fs::create_file_new(payload);
  if (!to) return fail(std::move(to.error()));
  if (auto ok = copy_open_file(from->get(), to->get(), shown_path(payload)); !ok) return ok;
  // The second look, after the bytes are read, ties the finished copy to the same source and again
  // requires a regular file.
  auto again = safe_fs::query_regular_file_identity(from->get(), source);
  if (!again) return fail(std::move(again.error()));
  if (*again != expected) return fail(AppError::conflict(std::string(kLibrarySourceReplacedText)));
  if (auto ok = carry_attributes_and_flush(from->get(), to->get(), payload, shown_path(payload)); !ok) return ok;
  return platform::close_checked(*to, fs::path(payload));
}

Status write_text_payload(const std::string& payload, std::string_view content) {
  auto fd = safe_fs::create_file_new(payload);
  if (!fd) return fail(std::move(fd.error()));
  if (auto ok = platform::write_all(fd->get(), content); !ok) return ok;
  platform::note_io_change(platform::IoChange::Write, fd->get(), {});
  // The content must be on the disk before the payload is renamed to its target; otherwise a crash
  // could leave the final name on an empty or partial file.
  if (::fsync(fd->get()) != 0) return fail(AppError::io_from_errno(errno, shown_path(payload)));
  platform::note_io_change(platform::IoChange::FileFlush, fd->get(), {});
  platform::note_io_step(platform::IoStep::FileFlush, payload);
  return platform::close_checked(*fd, fs::path(payload));
}

records::JournalRename make_rename(std::string from, std::string to, const platform::FileIdentity& identity) {
  records::JournalRename rename;
  rename.from = std::move(from);
  rename.to = std::move(to);
  rename.identity = records::to_identity_record(identity);
  return rename;
}

}  // namespace

Status sync_parent_folder(std::string_view path) { return sync_folder(fs::path(std::string(path)).parent_path().native()); }

// Answers true once the object stands at its new place. False comes back only when `fallback` is
// set and the two paths lie on different volumes; then nothing has moved and the journal no longer
// lists the rename. Without `fallback` the same condition is an error.
Result<bool> apply_move_op(const TransactionContext& ctx, const ApplyScope& scope, std::size_t seq,
                           records::JournalEntry& entry, records::JournalRename rename, bool fallback) {
  if (auto ok = unchanged(ctx, scope, rename.from); !ok) return fail(std::move(ok.error()));
  if (auto ok = unchanged(ctx, scope, rename.to); !ok) return fail(std::move(ok.error()));
  // Entries of the current journal format always carry the list; the builder sets it.
  if (!entry.renames) return fail(AppError::other("journal entry without renames"));
  auto identity = records::from_identity_record(rename.identity);
  if (!identity) return fail(std::move(identity.error()));
  // Copies are kept because the rename record is moved into the journal below, before the paths
  // are used.
  const std::string from = rename.from;
  const std::string to = rename.to;

  // The record is stored before the rename is made. In the other order, a crash between the two
  // would leave a moved object that no journal entry mentions.
  entry.renames->push_back(std::move(rename));
  if (auto ok = persist_journal_entry(ctx.db, scope.transaction_id, seq, entry); !ok) return fail(std::move(ok.error()));

  auto moved = safe_fs::move_path_no_replace(from, to, *identity);
  if (!moved) {
    if (fallback && crosses_devices(moved.error())) {
      // Nothing moved, so the record is withdrawn, and stored that way, before the caller journals
      // a different route for the same object.
      entry.renames->pop_back();
      if (auto ok = persist_journal_entry(ctx.db, scope.transaction_id, seq, entry); !ok) return fail(std::move(ok.error()));
      return false;
    }
    // The rename stays journalled: undo finds the object still at `from` and passes over it.
    return fail(std::move(moved.error()));
  }
  observe_journal_step("rename");
  auto now = safe_fs::stat_path(to);
  if (!now) return fail(std::move(now.error()));
  // A rename that reports success is still checked: the object now at `to` must be the one
  // identified beforehand.
  if (!*now || **now != *identity) return fail(retained_identity_message(to));
  // With a collector in the scope the rename is only noted, which lets several renames in one
  // folder share a flush; without one both folders are synced at once.
  if (scope.flushes) {
    scope.flushes->note_rename(from, to);
    return true;
  }
  // The destination folder is synced first, so a crash between the two syncs cannot make the
  // removal of the old name durable ahead of the new name.
  if (auto ok = sync_parent_folder(to); !ok) return fail(std::move(ok.error()));
  if (auto ok = sync_parent_folder(from); !ok) return fail(std::move(ok.error()));
  return true;
}

Status run_file_transaction(const TransactionContext& ctx, const ApplyScope& scope, std::size_t seq,
                            const records::FileOp& planned, records::JournalEntry& entry, const EntryPrecheck& precheck) {
  // This refers into `entry`, whose rename list grows as the steps below run. `planned` is the
  // operation that supplies the text to write, while the expected fingerprints are read from here.
  const auto& plan_entry = entry.entry;
  const std::string target = operation_target(plan_entry.operation);
  const auto source = operation_source(plan_entry.operation);
  // What the entry makes is made in the transaction's retained folder beside its undo path, under
  // names of the entry's own: the renames out of it then share one folder flush per volume
  // instead of one work folder, and its flush, per entry.
  const std::string work = fs::path(entry.undo).parent_path().native();
  // The sequence number keeps entries apart in the shared folder: entry 3 uses "3-payload",
  // "3-archive" and "3-parent-0".
  const auto work_name = [&](std::string_view what) { return (fs::path(work) / fmt::format("{}-{}", seq, what)).native(); };
  const std::string payload = work_name(kPayloadName);

  for (const std::string& path : std::initializer_list<std::string>{target, entry.backup, entry.undo, work}) {
    if (auto ok = unchanged(ctx, scope, path); !ok) return ok;
  }
  if (source) {
    if (auto ok = unchanged(ctx, scope, *source); !ok) return ok;
  }

  std::optional<StagedArchiveOutput> staged_output;
  std::optional<ArchiveOps> archive_ops;
  if (is_archive_op(plan_entry.operation)) {
    archive_ops = ctx.hooks ? ctx.hooks->archive_ops() : std::nullopt;
    if (!archive_ops || !archive_ops->apply || !archive_ops->summarize_output) {
      return fail(AppError::unsupported(std::string(kArchiveUnavailableText)));
    }
    if (auto ok = unchanged(ctx, scope, target, true); !ok) return ok;
    if (auto ok = unchanged(ctx, scope, *source, true); !ok) return ok;
    // Archive output never overwrites: the target must be absent before any work is done, and the
    // entry returns before the parking step further down.
    if (auto ok = check_archive_target_absent(target); !ok) return ok;
    if (auto ok = ensure_work_folder(work); !ok) return ok;
    auto staging = safe_fs::create_dir_existing_parent(work_name(kArchiveFolderName));
    if (!staging) return fail(std::move(staging.error()));
    auto output = archive_ops->apply(ctx, planned, plan_entry.source, *staging);
    if (!output) return fail(std::move(output.error()));
    // The archive operation ran for an unknown time inside the staging folder, so the folder is
    // confirmed to be the held one before its output is used.
    if (auto ok = safe_fs::verify_held_directory(*staging); !ok) return ok;
    staged_output = std::move(*output);
  }

  // Missing ancestors, outermost first: each is made in the work folder and renamed into place.
  for (std::size_t i = entry.created_dirs.size(); i-- > 0;) {
    const std::string dir = entry.created_dirs[i];
    if (auto ok = unchanged(ctx, scope, dir); !ok) return ok;
    struct stat st {};
    // A folder that is already there is neither made nor journalled by this entry, so its journal
    // does not claim it as its own.
    if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    if (auto ok = ensure_work_folder(work); !ok) return ok;
    const std::string staged = work_name(fmt::format("parent-{}", i));
    if (auto ok = safe_fs::create_dir_new(staged); !ok) return ok;
    auto identity = identity_of(staged);
    if (!identity) return fail(std::move(identity.error()));
    auto rename = make_rename(staged, dir, *identity);
    rename.empty_dir_only = true;
    // There is no fallback for a new folder: the work folder has to be on the same volume as
    // `dir`, or the entry fails.
    auto moved = apply_move_op(ctx, scope, seq, entry, std::move(rename), false);
    if (!moved) return fail(std::move(moved.error()));
    // An original may be moved into the new folder next: its own name reaches the disk first, or
    // a crash could keep the move and lose the folder that holds it.
    if (scope.flushes) {
      if (auto ok = scope.flushes->flush_folder_now(fs::path(staged).parent_path().native()); !ok) return ok;
      if (auto ok = scope.flushes->flush_folder_now(fs::path(dir).parent_path().native()); !ok) return ok;
    }
  }

  if (staged_output) {
    if (auto ok = unchanged(ctx, scope, target, true); !ok) return ok;
    auto identity = identity_of(staged_output->path);
    if (!identity) return fail(std::move(identity.error()));
    auto rename = make_rename(staged_output->path, target, *identity);
    rename.retain_at = entry.undo;
    rename.expected_content = staged_output->fingerprint;
    auto moved = apply_move_op(ctx, scope, seq, entry, std::move(rename), false);
    if (!moved) return fail(std::move(moved.error()));
    // The output is described again where it now stands, under the rules of its final place.
    auto placed = archive_ops->summarize_output(ctx, planned, target);
    if (!placed) return fail(std::move(placed.error()));
    // A fingerprint that differs from the staged one fails the entry after the rename, which is
    // already journalled and so can be undone.
    if (*placed != staged_output->fingerprint) return fail(retained_identity_message(target));
    return {};
  }

  // An identity here means the pre-check found something at the target. It is moved to the backup
  // path before new content arrives, because the renames never replace an existing object.
  if (precheck.target_identity) {
    if (auto ok = open_agent_path(entry.backup); !ok) return ok;
    if (auto ok = check_fingerprint_unchanged(target, plan_entry.before); !ok) return ok;
    if (auto ok = ensure_folder_durable(fs::path(entry.backup).parent_path().native()); !ok) return ok;
    auto rename = make_rename(target, entry.backup, *precheck.target_identity);
    rename.expected_content = plan_entry.before;
    auto parked = apply_move_op(ctx, scope, seq, entry, std::move(rename), true);
    if (!parked) return fail(std::move(parked.error()));
    // The backup path is on another volume, so the original has to be parked beside its own place
    // and the backup made as a copy.
    if (!*parked) {
      if (!entry.overwrite_park) return fail(AppError::invalid(std::string(kMissingOverwriteParkText)));
      if (auto ok = unchanged(ctx, scope, *entry.overwrite_park); !ok) return ok;
      if (auto ok = open_agent_path(*entry.overwrite_park); !ok) return ok;
      // The backups folder keeps a verified copy; the original itself stays on its own volume.
      const std::string partial = entry.backup + "." + util::new_prefixed_id("partial");
      if (auto ok = copy_file_new(target, partial); !ok) return ok;
      // Comparing the copy with the previewed fingerprint also catches a target that changed while
      // it was being read.
      if (auto ok = check_fingerprint_unchanged(partial, plan_entry.before); !ok) return ok;
      if (auto ok = safe_fs::move_path_no_replace(partial, entry.backup, std::nullopt); !ok) return ok;
      if (auto ok = sync_parent_folder(entry.backup); !ok) return ok;
      // The original leaves the target only after the backup copy is in place and its folder
      // synced.
      if (auto ok = ensure_folder_durable(fs::path(*entry.overwrite_park).parent_path().native()); !ok) return ok;
      auto park = make_rename(target, *entry.overwrite_park, *precheck.target_identity);
      park.expected_content = plan_entry.before;
      auto moved = apply_move_op(ctx, scope, seq, entry, std::move(park), false);
      if (!moved) return fail(std::move(moved.error()));
    }
  }

  const bool is_move = std::holds_alternative<records::MoveOp>(plan_entry.operation);
  if (is_move) {
    if (!precheck.source_identity) return fail(AppError::conflict(std::string(kMissingSourceIdentityText)));
    // The content is checked just before the rename, since an edit in place changes the
    // fingerprint but can leave the file identity as it was.
    if (auto ok = check_fingerprint_unchanged(*source, plan_entry.source); !ok) return ok;
    auto rename = make_rename(*source, target, *precheck.source_identity);
    rename.expected_content = plan_entry.source;
    auto moved = apply_move_op(ctx, scope, seq, entry, std::move(rename), true);
    if (!moved) return fail(std::move(moved.error()));
    // On one volume the rename is the whole move. False means the volumes differ, and the move
    // goes on below as a copy followed by parking the source.
    if (*moved) return {};
  }

  if (auto ok = ensure_work_folder(work); !ok) return ok;
  const bool is_mkdir = std::holds_alternative<records::MkdirOp>(planned);
  // The fingerprint of a payload file taken as it was written, so it is not read back.
  std::optional<records::Fingerprint> written;
  if (std::holds_alternative<records::CopyOp>(planned)) {
    // With a source identity from the pre-check the copy is bound to that very file and `written`
    // stays empty, so the payload is read back further down. Otherwise the fingerprint is taken
    // during the copy.
    if (precheck.source_identity) {
      if (auto ok = copy_identified_source(*source, *precheck.source_identity, payload); !ok) return ok;
    } else {
      auto copied = copy_file_new_fingerprinted(*source, payload);
      if (!copied) return fail(std::move(copied.error()));
      written = std::move(*copied);
    }
  } else if (is_move) {
    // A folder tree is copied without a fingerprint, so it too is read back and compared before it
    // is placed.
    const bool folder = plan_entry.source && plan_entry.source->kind == "dir";
    if (folder) {
      if (auto ok = copy_tree_new(*source, payload); !ok) return ok;
    } else {
      auto copied = copy_file_new_fingerprinted(*source, payload);
      if (!copied) return fail(std::move(copied.error()));
      written = std::move(*copied);
    }
  } else if (is_mkdir) {
    if (auto ok = safe_fs::create_dir_new(payload); !ok) return ok;
  } else if (const auto* text = std::get_if<records::WriteTextOp>(&planned)) {
    if (auto ok = write_text_payload(payload, text->content); !ok) return ok;
  }
  // The identity is taken while the payload still has its work name; apply_move_op needs it to
  // prove that the same object arrived at the target.
  auto payload_identity = identity_of(payload);
  if (!payload_identity) return fail(std::move(payload_identity.error()));
  // A fingerprint taken during the copy is compared directly. Payloads without one are read from
  // the disk, except a new folder, which has no content to compare.
  if (written) {
    if (!same_fingerprint(written, plan_entry.source)) return fail(content_changed_error(payload));
  } else if (!is_mkdir) {
    if (auto ok = check_fingerprint_unchanged(payload, plan_entry.source); !ok) return ok;
  }
  auto place = make_rename(payload, target, *payload_identity);
  place.retain_at = entry.undo;
  place.empty_dir_only = is_mkdir;
  // Expected content is recorded for moves and written text only; a plain copy or a new folder is
  // journalled without it.
  if (is_move || std::holds_alternative<records::WriteTextOp>(planned)) place.expected_content = plan_entry.source;
  auto placed = apply_move_op(ctx, scope, seq, entry, std::move(place), false);
  if (!placed) return fail(std::move(placed.error()));

  // Only a move across volumes gets here. The source is parked after its copy stands at the
  // target, so a complete object exists under at least one of the two names throughout.
  if (is_move) {
    if (!entry.source_park) return fail(AppError::invalid(std::string(kMissingSourceParkText)));
    if (auto ok = unchanged(ctx, scope, *entry.source_park); !ok) return ok;
    if (auto ok = open_agent_path(*entry.source_park); !ok) return ok;
    // The source is compared once more because it may have been edited during the copy; such an
    // edit would be missing from the target, so the entry fails instead of parking it.
    if (auto ok = check_fingerprint_unchanged(*source, plan_entry.source); !ok) return ok;
    if (auto ok = ensure_folder_durable(fs::path(*entry.source_park).parent_path().native()); !ok) return ok;
    // The source identity was checked before the first attempt at the move, so it is present here.
    // The source is renamed to its park path, not deleted, which keeps it available to undo.
    auto park = make_rename(*source, *entry.source_park, *precheck.source_identity);
    park.expected_content = plan_entry.source;
    auto moved = apply_move_op(ctx, scope, seq, entry, std::move(park), false);
    if (!moved) return fail(std::move(moved.error()));
  }
  return {};
}

}  // namespace vlm::transaction
