// Putting files back: the journal of a transaction is undone newest first, moving an object
// back only when its identity (and, where recorded, its content) proves it is the one the
// transaction moved; rollback of a transaction after its dry runs; and the recovery of every
// unresolved transaction at start-up. Undo is idempotent: a rename that never happened or was
// already reversed is recognised and passed over. Blocking; see each function for its lock.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error/app_error.hpp"
#include "files/transaction/context.hpp"
#include "files/transaction/folder_flushes.hpp"
#include "records/journal.hpp"

namespace vlm::transaction {

// The caller holds the file-transaction lock. Ends "rolled_back", or "recovery_failed" with the
// error of the rename it could not confirm. The folders of its renames join `flushes`, and every
// folder there is flushed before the closing record. The program's end, watched between entries,
// ends it with Cancelled and records nothing more: "rolling_back" is left to the next start.
Status undo_transaction_journal(const TransactionContext& ctx, std::string_view transaction_id,
                                std::vector<records::JournalEntry> entries, FolderFlushes& flushes);
Status undo_transaction_journal(const TransactionContext& ctx, std::string_view transaction_id,
                                std::vector<records::JournalEntry> entries);

// The checks, then the undo; the caller holds the file-transaction lock.
Status rollback_file_transaction(const TransactionContext& ctx, std::string_view transaction_id, bool allow_plugin_kinds);
// Takes the file-transaction lock for the whole rollback.
Status rollback_transaction_locked(const TransactionContext& ctx, std::string_view transaction_id);

// Dry runs before a committed transaction is rolled back; nothing moves.
Status verify_rollback_targets(const TransactionContext& ctx, const std::vector<records::JournalEntry>& entries);
Status verify_install_rollback_backups(const TransactionContext& ctx, const std::vector<records::JournalEntry>& entries);

// Rolls back every transaction left applying, rolling back or failed in recovery, newest first,
// acting for the local user; the first failure ends it. The ids rolled back.
Result<std::vector<std::string>> recover_pending_transactions(const TransactionContext& ctx);

}  // namespace vlm::transaction
