/*
 * Takes a recorded file transaction back by walking its journal in reverse and renaming each file
 * to where it came from, or to a retained place. rollback_file_transaction reads the row, refuses
 * what may not be undone and, for a committed transaction, verifies everything before the first
 * move. undo_transaction_journal then marks the row as rolling back, undoes entry by entry and
 * records the final state once the moves are flushed. Files are recognised by recorded identity,
 * not by path alone, which lets an interrupted undo be run again. recover_pending_transactions
 * feeds unfinished transactions through the same path.
 */
#include "files/transaction/undo.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>

#include <fmt/format.h>

#include "core/paths/paths.hpp"
#include "core/safe_fs/directory_handle.hpp"
#include "core/safe_fs/file_ops.hpp"
#include "core/safe_fs/move_remove.hpp"
#include "core/util/program_stop.hpp"
#include "files/transaction/entry.hpp"
#include "files/transaction/fingerprint.hpp"
#include "files/transaction/journal_store.hpp"
#include "files/transaction/path_rules.hpp"
#include "files/transaction/plan.hpp"
#include "files/transaction/plan_ops.hpp"
#include "files/transaction/steps.hpp"
#include "storage/location/file_transaction_lock.hpp"
#include "storage/location/managed_roots.hpp"

namespace vlm::transaction {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kOldJournalText = "旧版事务日志没有记录文件身份，不能自动回滚，请人工检查原文件和备份";
constexpr std::string_view kAddedContentText = "回滚目录包含新增内容: {}";
constexpr std::string_view kTargetOccupiedText = "回滚目标被占用: {}";
constexpr std::string_view kPurgedTrashText = "此事务包含用户已确认永久清空的回收站项，不能回滚";
constexpr std::string_view kPluginKindText = "适配包事务只能在桌面事务历史中回滚";
constexpr std::string_view kNotStartedText = "此事务尚未开始执行";
constexpr std::string_view kRetainedOccupiedText = "安装事务的回滚保留路径已占用";
constexpr std::string_view kBackupChangedText = "安装备份丢失或已修改，不能回滚";
constexpr std::string_view kParkChangedText = "跨磁盘事务的原文件保留副本已修改";

// Checks a path against the rules for registered roots, with the root list read once per run. It
// holds `ctx` by reference, so it must not outlive the context. The undo calls it on each path of
// a rename before looking at or moving anything there.
struct Unchanged {
  const TransactionContext& ctx;
  PathList registered;
  Status operator()(std::string_view path) const {
    auto ok = verify_plan_path_unchanged(ctx, registered, path, true);
    if (!ok) return fail(std::move(ok.error()));
    return {};
  }
};

Result<bool> shows_identity(std::string_view path, const platform::FileIdentity& identity) {
  auto now = safe_fs::stat_path(path);
  if (!now) return fail(std::move(now.error()));
  // An absent file is the answer false, not an error, so callers can ask about places that may be
  // empty.
  return *now && **now == identity;
}

Result<bool> exists_at(std::string_view path) {
  struct stat st {};
  // lstat counts a dangling link as an occupant. Only ENOENT and ENOTDIR mean absent; any other
  // failure, such as a denied folder, is returned so that an unreadable place is not taken for a
  // free one.
  if (::lstat(std::string(path).c_str(), &st) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return fail(AppError::io_from_errno(errno, shown_path(path)));
}

Result<bool> folder_is_empty(std::string_view path) {
  std::error_code ec;
  const bool empty = fs::is_empty(fs::path(std::string(path)), ec);
  if (ec) return fail(AppError::io_from_errno(ec.value(), shown_path(path)));
  return empty;
}

// Compares the content at `at` with what the rename recorded. Without a recorded content the
// identity check of the caller has to suffice. An archive operation is compared through the
// summary hook, and when that hook is absent or fails the undo is refused rather than continued
// unchecked.
Status check_undo_content(const TransactionContext& ctx, const records::JournalEntry& entry,
                          const records::JournalRename& rename, std::string_view at) {
  if (!rename.expected_content) return {};
  const auto& op = entry.entry.operation;
  if (is_archive_op(op)) {
    if (auto ok = check_archive_op_paths(operation_target(op)); !ok) return ok;
    const auto archive_ops = ctx.hooks ? ctx.hooks->archive_ops() : std::nullopt;
    if (!archive_ops || !archive_ops->summarize_output) return fail(retained_identity_message(at));
    auto summary = archive_ops->summarize_output(ctx, op, at);
    if (!summary || *summary != *rename.expected_content) return fail(retained_identity_message(at));
    return {};
  }
  return check_fingerprint_unchanged(at, rename.expected_content);
}

// Undoes the renames of one entry, newest first.
Status undo_entry(const TransactionContext& ctx, const Unchanged& unchanged, const records::JournalEntry& entry,
                  FolderFlushes& flushes) {
  if (!entry.renames) return fail(AppError::conflict(std::string(kOldJournalText)));
  const auto& renames = *entry.renames;
  for (auto it = renames.rbegin(); it != renames.rend(); ++it) {
    const auto& rename = *it;
    auto identity = records::from_identity_record(rename.identity);
    if (!identity) return fail(std::move(identity.error()));
    // Both ends are checked on every pass, since folders may have been changed between the
    // transaction and its undo.
    if (auto ok = unchanged(rename.from); !ok) return ok;
    if (auto ok = unchanged(rename.to); !ok) return ok;
    auto back = shows_identity(rename.from, *identity);
    if (!back) return fail(std::move(back.error()));
    // A file taken back may rest in its retained place instead of `from`, so both count as being
    // back.
    if (!*back && rename.retain_at) {
      if (auto ok = unchanged(*rename.retain_at); !ok) return ok;
      back = shows_identity(*rename.retain_at, *identity);
      if (!back) return fail(std::move(back.error()));
    }
    auto to_exists = exists_at(rename.to);
    if (!to_exists) return fail(std::move(to_exists.error()));
    if (!*to_exists) {
      if (*back) continue;  // never happened, or already undone
      // The file is neither where the transaction put it nor where the undo would put it, so
      // nothing can be moved without guessing.
      return fail(retained_identity_message(rename.to));
    }
    auto at_to = shows_identity(rename.to, *identity);
    if (!at_to) return fail(std::move(at_to.error()));
    // Happens on a second pass over a replaced file: the new file already went from a.pak to its
    // retained place and the original came back to a.pak. `to` exists but shows another identity,
    // so this rename is done and the original is left alone.
    if (*back && !*at_to) continue;
    // Equal here means the identity shows at both places or at neither. Only "at `to` and not
    // back" may go on to the move.
    if (*back == *at_to) return fail(retained_identity_message(rename.to));

    if (rename.empty_dir_only) {
      auto empty = folder_is_empty(rename.to);
      if (!empty) return fail(std::move(empty.error()));
      if (!*empty) {
        // A folder the transaction made and the user filled since stays where it is.
        if (!rename.retain_at) continue;
        return fail(AppError::conflict(fmt::format(fmt::runtime(kAddedContentText), shown_path(rename.to))));
      }
      // What was moved out of it reaches the disk before the folder itself moves away.
      if (auto ok = flushes.flush_folder_now(rename.to); !ok) return ok;
    }
    if (auto ok = check_undo_content(ctx, entry, rename, rename.to); !ok) return ok;
    // With a retained place the file is set aside there, not returned to `from`; that way content
    // the transaction brought in is kept.
    const std::string& destination = rename.retain_at ? *rename.retain_at : rename.from;
    if (rename.retain_at) {
      if (auto ok = ensure_folder_durable(fs::path(destination).parent_path().native()); !ok) return ok;
    }
    // Two guards close the gap since the checks above: the move does not replace anything at the
    // destination, and it is given the identity it is expected to move.
    if (auto ok = safe_fs::move_path_no_replace(rename.to, destination, *identity); !ok) return ok;
    observe_journal_step("undo-rename");
    auto placed = shows_identity(destination, *identity);
    if (!placed) return fail(std::move(placed.error()));
    if (!*placed) return fail(retained_identity_message(destination));
    // Noted only after the file was seen at its destination. The flush itself is deferred, so many
    // renames can be synced together by flush_all.
    flushes.note_rename(rename.to, destination);
  }
  return {};
}

}  // namespace

// For callers with no folder flushes of their own pending; the overload below shares the caller's
// collection and flushes it as a whole at the end.
Status undo_transaction_journal(const TransactionContext& ctx, std::string_view transaction_id,
                                std::vector<records::JournalEntry> entries) {
  FolderFlushes flushes;
  return undo_transaction_journal(ctx, transaction_id, std::move(entries), flushes);
}

Status undo_transaction_journal(const TransactionContext& ctx, std::string_view transaction_id,
                                std::vector<records::JournalEntry> entries, FolderFlushes& flushes) {
  // Recorded before the first move, so that a crash from here on leaves a row that
  // recover_pending_transactions selects.
  if (auto ok = record_transaction_state(ctx, transaction_id, kRollingBack, entries); !ok) return ok;
  auto registered = list_registered_roots(ctx.db);
  if (!registered) return fail(std::move(registered.error()));
  const Unchanged unchanged{ctx, std::move(*registered)};
  const safe_fs::VolumeRootReuse volumes;
  // Counts down without going below zero in an unsigned index: three entries give 2, 1, 0, and an
  // empty journal gives no step. Later entries may have built on earlier ones, so they must go
  // first.
  for (std::size_t i = entries.size(); i-- > 0;) {
    auto& entry = entries[i];
    // An entry recorded as undone is gone through again: its renames back may not have reached
    // the disk before a crash, and the undo of each passes over what is already back.
    if (entry.state == records::kEntryPending) continue;
    // Once the program's end is asked for (a failure may be that stop, seen further down), the
    // undo ends where it stands, "rolling_back" as a kill at this point leaves it: the next
    // start's recovery goes through the journal again and passes over what is back already.
    if (util::program_stopping()) return fail(AppError::cancelled());
    const storage_location::RootCheckReuse roots;
    if (auto ok = undo_entry(ctx, unchanged, entry, flushes); !ok) {
      if (util::program_stopping()) return fail(AppError::cancelled());
      // What was moved back so far reaches the disk before the failure is recorded; the undo's
      // own error is the one reported.
      (void)flushes.flush_all();
      if (auto recorded = record_transaction_state(ctx, transaction_id, kRecoveryFailed, entries); !recorded) {
        return recorded;
      }
      return ok;
    }
    entry.state = records::kEntryUndone;
    // Saves this one entry, not the whole journal. The index is its position in the plan and must
    // match the order the entries were read in.
    if (auto ok = persist_journal_entry(ctx.db, transaction_id, i, entry); !ok) return ok;
  }
  // Must succeed before the final state is recorded: a rolled back transaction is not gone through
  // again, so moves lost in a crash would stay lost. When the flush fails, the row stays at
  // rolling back and can be retried.
  if (auto flushed = flushes.flush_all(); !flushed) return flushed;
  return record_transaction_state(ctx, transaction_id, kRolledBack, entries);
}

// A dry run of the undo in the same reverse order, which moves nothing. It is stricter than the
// undo itself: every file must still be at `to`, so it fits committed transactions but not ones
// cut off halfway.
Status verify_rollback_targets(const TransactionContext& ctx, const std::vector<records::JournalEntry>& entries) {
  auto registered = list_registered_roots(ctx.db);
  if (!registered) return fail(std::move(registered.error()));
  const Unchanged unchanged{ctx, std::move(*registered)};
  std::set<std::string> vacated;
  const safe_fs::VolumeRootReuse volumes;
  for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry) {
    if (!entry->renames) return fail(AppError::conflict(std::string(kOldJournalText)));
    const storage_location::RootCheckReuse roots;
    for (auto rename = entry->renames->rbegin(); rename != entry->renames->rend(); ++rename) {
      const std::string& target = rename->retain_at ? *rename->retain_at : rename->from;
      if (auto ok = unchanged(rename->to); !ok) return ok;
      if (auto ok = unchanged(target); !ok) return ok;
      auto identity = records::from_identity_record(rename->identity);
      if (!identity) return fail(std::move(identity.error()));
      auto at_to = shows_identity(rename->to, *identity);
      if (!at_to) return fail(std::move(at_to.error()));
      if (!*at_to) return fail(retained_identity_message(rename->to));
      // A place that an earlier step of the undo will empty counts as free. If a.pak was parked
      // and a new file then put at a.pak, the reverse walk first enters a.pak here as vacated, so
      // the original's return to it is not reported as occupied. Normalized paths make different
      // spellings of one place match.
      if (!vacated.contains(paths::normalize_path_components(target).native())) {
        auto occupied = exists_at(target);
        if (!occupied) return fail(std::move(occupied.error()));
        if (*occupied) return fail(AppError::conflict(fmt::format(fmt::runtime(kTargetOccupiedText), shown_path(target))));
      }
      // Mirrors the undo: a filled folder without a retained place is simply left standing there,
      // so only one that would have to move is an obstacle.
      if (rename->empty_dir_only && rename->retain_at) {
        auto empty = folder_is_empty(rename->to);
        if (!empty) return fail(std::move(empty.error()));
        if (!*empty) return fail(AppError::conflict(fmt::format(fmt::runtime(kAddedContentText), shown_path(rename->to))));
      }
      if (auto ok = check_undo_content(ctx, *entry, *rename, rename->to); !ok) return ok;
      vacated.insert(paths::normalize_path_components(rename->to).native());
    }
  }
  return {};
}

// Checks the stored copies an install rollback depends on: the place for the undone file must be
// free, the backup of any earlier content must exist and match, and parked originals must be
// unmodified. Nothing is moved.
Status verify_install_rollback_backups(const TransactionContext& ctx, const std::vector<records::JournalEntry>& entries) {
  auto registered = list_registered_roots(ctx.db);
  if (!registered) return fail(std::move(registered.error()));
  const Unchanged unchanged{ctx, std::move(*registered)};
  const auto held_equals = [](std::string_view path, const std::optional<records::Fingerprint>& expected) -> Result<bool> {
    auto now = scan_source_tree(path, false);
    if (!now) return fail(std::move(now.error()));
    // A park that is not there passes, since not every recorded place was used. One that is there
    // must match, and with no expected fingerprint it does not.
    return !*now || *now == expected;
  };
  const safe_fs::VolumeRootReuse volumes;
  for (const auto& entry : entries) {
    const storage_location::RootCheckReuse roots;
    if (auto ok = unchanged(entry.undo); !ok) return ok;
    auto occupied = exists_at(entry.undo);
    if (!occupied) return fail(std::move(occupied.error()));
    if (*occupied) return fail(AppError::conflict(std::string(kRetainedOccupiedText)));
    if (entry.entry.before) {
      if (auto ok = unchanged(entry.backup); !ok) return ok;
      auto now = scan_source_tree(entry.backup, false);
      if (!now) return fail(std::move(now.error()));
      // Unlike a park, a backup may not be missing: `before` says that there was content to keep.
      if (!*now || **now != *entry.entry.before) return fail(AppError::conflict(std::string(kBackupChangedText)));
    }
    if (entry.source_park) {
      auto same = held_equals(*entry.source_park, entry.entry.source);
      if (!same) return fail(std::move(same.error()));
      if (!*same) return fail(AppError::conflict(std::string(kParkChangedText)));
    }
    if (entry.overwrite_park) {
      auto same = held_equals(*entry.overwrite_park, entry.entry.before);
      if (!same) return fail(std::move(same.error()));
      if (!*same) return fail(AppError::conflict(std::string(kParkChangedText)));
    }
  }
  return {};
}

// Takes no global lock itself; rollback_transaction_locked does so around it. The database lock is
// held only in the short blocks that read, and is released before hooks and file moves run.
Status rollback_file_transaction(const TransactionContext& ctx, std::string_view transaction_id, bool allow_plugin_kinds) {
  struct Row {
    std::string status;
    std::string kind;
    std::string journal;
  };
  Row row;
  {
    auto guard = ctx.db.lock();
    auto purged = guard->query_scalar<bool>(
        "SELECT EXISTS(SELECT 1 FROM trash_items t JOIN trash_purges p ON p.item_id=t.id WHERE t.transaction_id=?1)",
        {transaction_id});
    if (!purged) return fail(std::move(purged.error()));
    if (*purged) return fail(AppError::conflict(std::string(kPurgedTrashText)));
  }
  {
    auto guard = ctx.db.lock();
    auto read = guard->query_one("SELECT status,kind,journal_json FROM file_transactions WHERE id=?1", {transaction_id},
                                 [](const db::Row& r) -> Result<Row> {
                                   auto status = r.get<std::string>(0);
                                   auto kind = r.get<std::string>(1);
                                   auto journal = r.get<std::string>(2);
                                   if (!status) return fail(std::move(status.error()));
                                   if (!kind) return fail(std::move(kind.error()));
                                   if (!journal) return fail(std::move(journal.error()));
                                   return Row{std::move(*status), std::move(*kind), std::move(*journal)};
                                 });
    if (!read) return fail(std::move(read.error()));
    row = std::move(*read);
  }
  if (is_catalog_plugin_kind(row.kind) && !allow_plugin_kinds) return fail(AppError::denied(std::string(kPluginKindText)));
  auto origin = check_transaction_origin(ctx, row.kind);
  if (!origin) return fail(std::move(origin.error()));
  // Rolling back twice is a success without effect.
  if (row.status == kRolledBack) return {};
  // These four states are the ones in which files may have been moved; any other has nothing to
  // undo.
  if (row.status != kApplying && row.status != kCommitted && row.status != kRollingBack && row.status != kRecoveryFailed) {
    return fail(AppError::conflict(std::string(kNotStartedText)));
  }
  std::vector<records::JournalEntry> entries;
  {
    auto guard = ctx.db.lock();
    auto read = read_journal_entries(guard.conn(), transaction_id, row.journal);
    if (!read) return fail(std::move(read.error()));
    entries = std::move(*read);
  }
  // The entries hold all of it now; the text of a large journal is not kept beside them.
  std::string().swap(row.journal);
  // Unfinished transactions skip these checks: some of their renames may never have happened or be
  // undone already, which verify_rollback_targets would reject and the undo passes over.
  if (row.status == kCommitted) {
    bool install_records = false;
    if (ctx.hooks) {
      // Every check runs, even after one has answered true, because each can also refuse the
      // rollback by an error.
      for (const auto& check : ctx.hooks->rollback_checks()) {
        auto carries = check(*origin, transaction_id, row.kind);
        if (!carries) return fail(std::move(carries.error()));
        install_records = install_records || *carries;
      }
    }
    if (install_records) {
      // An installed file changed since the install is not the install's own any more: it stays.
      for (auto& entry : entries) {
        if (!std::holds_alternative<records::CopyOp>(entry.entry.operation) || !entry.renames) continue;
        const std::string& target = operation_target(entry.entry.operation);
        for (auto& rename : *entry.renames) {
          if (rename.to == target) {
            // An edit in place can keep the file's identity, so the content is compared as well:
            // check_undo_content now refuses a target whose fingerprint differs from the copied
            // source. Only the first rename that landed on the target is marked.
            rename.expected_content = entry.entry.source;
            break;
          }
        }
      }
      if (auto ok = verify_install_rollback_backups(*origin, entries); !ok) return ok;
    }
    if (auto ok = verify_rollback_targets(*origin, entries); !ok) return ok;
  }
  return undo_transaction_journal(*origin, transaction_id, std::move(entries));
}

Status rollback_transaction_locked(const TransactionContext& ctx, std::string_view transaction_id) {
  auto lock = storage_location::lock_global_state();
  return rollback_file_transaction(ctx, transaction_id, true);
}

// Rolls back every transaction left unfinished or failed earlier, and answers their ids. A row
// marked applying is taken as interrupted, so no transaction may be in progress when this runs.
// Newest first, because a later transaction may have moved files an earlier one placed.
Result<std::vector<std::string>> recover_pending_transactions(const TransactionContext& ctx) {
  std::vector<std::string> ids;
  {
    auto guard = ctx.db.lock();
    auto read = guard->query_all(
        "SELECT id FROM file_transactions WHERE status IN ('applying','rolling_back','recovery_failed') ORDER BY created_at DESC",
        {}, [](const db::Row& row) { return row.get<std::string>(0); });
    if (!read) return fail(std::move(read.error()));
    ids = std::move(*read);
  }
  const auto local_user = ctx.with_desktop(true);
  for (const auto& id : ids) {
    // The global lock is taken anew for each transaction. The first failure ends the recovery,
    // leaving older transactions untouched for the next run.
    if (auto ok = rollback_transaction_locked(local_user, id); !ok) return fail(std::move(ok.error()));
  }
  return ids;
}

}  // namespace vlm::transaction
