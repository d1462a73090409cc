// How a file transaction is recorded in manager.db while and after it runs: a status change with
// the whole journal and the commit hooks in one database transaction, one journal entry
// persisted between status changes, and a journal read back and checked. Each call takes the
// database lock for its own database transaction only, never across a file operation.
#pragma once

#include <string_view>
#include <vector>

#include "core/error/app_error.hpp"
#include "files/transaction/context.hpp"
#include "records/journal.hpp"
#include "storage/db/connection.hpp"

namespace vlm::transaction {

// Status, journal_json (the count while unresolved, the whole array once committed or rolled
// back), finished_at, the journal rows and the entries rows, then the commit hooks; the
// listeners run after the database commit.
Status record_transaction_state(const TransactionContext& ctx, std::string_view transaction_id, std::string_view status,
                                const std::vector<records::JournalEntry>& entries);

// Rewrites one journal row and its entries row's result; a missing row is the Conflict
// "文件事务日志缺少条目".
Status persist_journal_entry(const db::ManagerDb& db, std::string_view transaction_id, std::size_t seq,
                             const records::JournalEntry& entry);

// The caller holds the database lock. `journal_json` starting with "{" is the active count and
// the entries come from the rows; otherwise it is the array itself.
Result<std::vector<records::JournalEntry>> read_journal_entries(db::Connection& conn, std::string_view transaction_id,
                                                                std::string_view journal_json);

#ifdef VLM_TEST_BUILD
// Called after each journal write and after each rename the engine performs, with a short name
// of the step; the crash tests end the process there.
void set_journal_step_observer(void (*observer)(std::string_view step));
void observe_journal_step(std::string_view step);
#else
inline void observe_journal_step(std::string_view) {}
#endif

}  // namespace vlm::transaction
