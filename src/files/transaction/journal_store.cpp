/*
 * Keeps a transaction's journal in one of two shapes. While the status is neither kCommitted nor
 * kRolledBack, journal_json holds just the entry count and the entries are rows of
 * file_transaction_journal; a final status puts the whole array into journal_json and leaves no
 * such rows. record_transaction_state rewrites everything and so chooses the shape;
 * persist_journal_entry only updates existing rows, so a non-final status must be recorded first.
 * read_journal_entries tells the shapes apart by the first character.
 */
#include "files/transaction/journal_store.hpp"

#include <atomic>

#include "core/paths/paths.hpp"
#include "core/platform/io_events.hpp"
#include "core/util/time.hpp"
#include "files/transaction/path_rules.hpp"
#include "files/transaction/plan_ops.hpp"

namespace vlm::transaction {

namespace {

constexpr std::string_view kEntriesInconsistentText = "文件事务日志条目不一致";
constexpr std::string_view kEntriesMissingText = "文件事务日志缺少条目";

bool is_final(std::string_view status) { return status == kCommitted || status == kRolledBack; }

#ifdef VLM_TEST_BUILD
std::atomic<void (*)(std::string_view)> step_observer{nullptr};
#endif

}  // namespace

#ifdef VLM_TEST_BUILD
void set_journal_step_observer(void (*observer)(std::string_view step)) { step_observer = observer; }
void observe_journal_step(std::string_view step) {
  if (auto* observer = step_observer.load()) observer(step);
}
#endif

Status record_transaction_state(const TransactionContext& ctx, std::string_view transaction_id, std::string_view status,
                                const std::vector<records::JournalEntry>& entries) {
  const bool final_status = is_final(status);
  // Written on every status change, so recording a status that is not final sets finished_at back
  // to NULL.
  const std::optional<std::string> finished_at = final_status ? std::optional(util::now_timestamp()) : std::nullopt;
  // The closing journal holds every entry: its text is moved into the parameters, not copied
  // twice more on the way to the statement.
  db::Params status_row;
  status_row.reserve(4);
  status_row.emplace_back(std::string(status));
  status_row.emplace_back(final_status ? records::write_journal_entries(entries)
                                       : records::write_active_journal(entries.size()));
  status_row.emplace_back(finished_at);
  status_row.emplace_back(std::string(transaction_id));
  // Copied out here, before the database transaction starts, so the registry's lock is not taken
  // inside it. Without a registry the list is empty.
  const auto hooks = ctx.hooks ? ctx.hooks->commit_hooks() : std::vector<CommitHook>{};

  // An error returned from this lambda, by a statement or by a hook, aborts the change as a whole,
  // so status, journal and entries rows stay in step.
  auto outcome = ctx.db.transaction([&](db::Connection& conn) -> Result<CommitOutcome> {
    auto kind = conn.query_one(
        "UPDATE file_transactions SET status=?1,journal_json=?2,finished_at=?3 WHERE id=?4 RETURNING kind", status_row,
        [](const db::Row& row) { return row.get<std::string>(0); });
    if (!kind) return fail(std::move(kind.error()));
    // Old rows are deleted and written anew instead of compared. With a final status the journal
    // rows are not put back: the array in journal_json is then the one full record.
    if (auto gone = conn.execute("DELETE FROM file_transaction_journal WHERE transaction_id=?1", {transaction_id}); !gone) {
      return fail(std::move(gone.error()));
    }
    if (auto gone = conn.execute("DELETE FROM file_transaction_entries WHERE transaction_id=?1", {transaction_id}); !gone) {
      return fail(std::move(gone.error()));
    }
    auto insert_entry = conn.prepare(
        "INSERT INTO file_transaction_entries (transaction_id,seq,op,src,dst,backup_path,result) VALUES (?1,?2,?3,?4,?5,?6,?7)");
    if (!insert_entry) return fail(std::move(insert_entry.error()));
    auto insert_journal = conn.prepare(
        "INSERT INTO file_transaction_journal (transaction_id,seq,entry_json) VALUES (?1,?2,?3)");
    if (!insert_journal) return fail(std::move(insert_journal.error()));
    // seq is the index in the vector, counted from 0 without gaps, which read_journal_entries
    // insists on when it reads the rows back.
    for (std::size_t seq = 0; seq < entries.size(); ++seq) {
      const auto& entry = entries[seq];
      const auto& op = entry.entry.operation;
      const auto source = operation_source(op);
      std::optional<std::string> shown_source;
      if (source) shown_source = shown_path(*source);
      const db::Params row{transaction_id, static_cast<std::int64_t>(seq),   operation_name(op),
                           shown_source,   shown_path(operation_target(op)), shown_path(entry.backup),
                           entry.state};
      if (auto ok = insert_entry->execute(row); !ok) return fail(std::move(ok.error()));
      if (!final_status) {
        if (auto ok = insert_journal->execute(
                {transaction_id, static_cast<std::int64_t>(seq), records::write_journal_entry(entry)});
            !ok) {
          return fail(std::move(ok.error()));
        }
      }
    }
    CommitOutcome outcome;
    const StatusChange change{std::string(transaction_id), *kind, std::string(status), finished_at};
    // Hooks run after the rows are written, so through conn they see the new state. One true
    // install_recorded is enough, while the last plug-in text wins: with the answers "a", none and
    // "b", the listener gets "b".
    for (const auto& hook : hooks) {
      auto result = hook(conn, change);
      if (!result) return fail(std::move(result.error()));
      outcome.install_recorded = outcome.install_recorded || result->install_recorded;
      if (result->plugin_change) outcome.plugin_change = std::move(result->plugin_change);
    }
    return outcome;
  });
  // Past this point the change is committed, so a listener is never told of a status that was
  // aborted.
  if (!outcome) return fail(std::move(outcome.error()));
  platform::note_io_step(platform::IoStep::JournalCommit, status);
  observe_journal_step("status");
  if (ctx.hooks) {
    if (outcome->install_recorded) {
      ctx.hooks->queue_usage_event("mod_installed");
      ctx.hooks->wake_organizer();
    }
    if (outcome->plugin_change) ctx.hooks->notify_plugin_change(*outcome->plugin_change);
  }
  return {};
}

Status persist_journal_entry(const db::ManagerDb& db, std::string_view transaction_id, std::size_t seq,
                             const records::JournalEntry& entry) {
  const std::string entry_json = records::write_journal_entry(entry);
  auto done = db.transaction([&](db::Connection& conn) -> Status {
    auto update_journal = conn.cached(
        "UPDATE file_transaction_journal SET entry_json=?1 WHERE transaction_id=?2 AND seq=?3");
    if (!update_journal) return fail(std::move(update_journal.error()));
    auto changed = (*update_journal)->execute({entry_json, transaction_id, static_cast<std::int64_t>(seq)});
    if (!changed) return fail(std::move(changed.error()));
    // No row matches when the recorded status is already final or seq lies past the last entry.
    if (*changed != 1) return fail(AppError::conflict(std::string(kEntriesMissingText)));
    // A rename leaves the entry's state as it was: the row is then not written again, and the
    // commit carries one page less.
    auto update_result = conn.cached(
        "UPDATE file_transaction_entries SET result=?1 WHERE transaction_id=?2 AND seq=?3 AND result IS NOT ?1");
    if (!update_result) return fail(std::move(update_result.error()));
    // The count is not checked here, because an unchanged result matches no row. IS NOT also lets
    // a NULL result compare as different.
    auto result = (*update_result)->execute({entry.state, transaction_id, static_cast<std::int64_t>(seq)});
    if (!result) return fail(std::move(result.error()));
    return {};
  });
  if (!done) return done;
  platform::note_io_step(platform::IoStep::JournalCommit, entry.state,
                         entry.renames && !entry.renames->empty() ? std::string_view(entry.renames->back().to) : "");
  observe_journal_step("entry");
  return {};
}

Result<std::vector<records::JournalEntry>> read_journal_entries(db::Connection& conn, std::string_view transaction_id,
                                                                std::string_view journal_json) {
  // Empty text takes the array path too; it is tested first because front() needs at least one
  // character.
  if (journal_json.empty() || journal_json.front() != '{') return records::read_journal_entries_text(journal_json);
  auto active = records::read_active_journal(journal_json);
  if (!active) return fail(std::move(active.error()));
  std::vector<records::JournalEntry> entries;
  auto stmt = conn.prepare("SELECT seq,entry_json FROM file_transaction_journal WHERE transaction_id=?1 ORDER BY seq");
  if (!stmt) return fail(std::move(stmt.error()));
  auto read = stmt->for_each({transaction_id}, [&](const db::Row& row) -> Status {
    auto seq = row.get<std::int64_t>(0);
    if (!seq) return fail(std::move(seq.error()));
    // The sign is tested before the cast to unsigned. With a count of 3, rows 0 and 2 fail at the
    // second row, as one entry was read and seq is 2; a row 3 fails against the count.
    if (*seq < 0 || static_cast<std::uint64_t>(*seq) >= active->entry_count ||
        static_cast<std::size_t>(*seq) != entries.size()) {
      return fail(AppError::conflict(std::string(kEntriesInconsistentText)));
    }
    auto text = row.get<std::string>(1);
    if (!text) return fail(std::move(text.error()));
    auto entry = records::read_journal_entry(*text);
    if (!entry) return fail(std::move(entry.error()));
    entries.push_back(std::move(*entry));
    return {};
  });
  if (!read) return fail(std::move(read.error()));
  // Catches rows absent at the end, which the loop cannot see: rows 0 and 1 pass it with a count
  // of 3, then 2 is not 3. An active journal of zero entries is refused as well.
  if (entries.empty() || entries.size() != active->entry_count) {
    return fail(AppError::conflict(std::string(kEntriesMissingText)));
  }
  return entries;
}

}  // namespace vlm::transaction
