// Carrying out one journal entry of an applying transaction: every change is a rename that is
// appended to the entry's journal and persisted before it is made, with the identity of the
// object that moves. Existing targets are parked, new content is built in the entry's work
// folder and renamed into place, a move across file systems is a verified copy followed by a
// park of the source. Blocking; the caller holds the file-transaction lock.
#pragma once

#include <optional>
#include <string_view>

#include "core/error/app_error.hpp"
#include "core/platform/file_identity.hpp"
#include "files/transaction/context.hpp"
#include "files/transaction/folder_flushes.hpp"
#include "files/transaction/path_rules.hpp"
#include "records/journal.hpp"

namespace vlm::transaction {

// What the pre-check found for one entry just before the journal was written.
struct EntryPrecheck {
  // The object at the target, when the plan found one there.
  std::optional<platform::FileIdentity> target_identity;
  // The source of a move, and of every copy of a library install.
  std::optional<platform::FileIdentity> source_identity;
};

// Per-apply facts the entries share.
struct ApplyScope {
  std::string transaction_id;
  PathList registered;
  // Paths are re-checked without the managed-path guards (internal and plug-in removals).
  bool relaxed = false;
  // Where the folders of every rename wait for their flush before the commit record.
  FolderFlushes* flushes = nullptr;
};

// Journals the rename, persists the entry, performs it and confirms the identity at `to`; the two
// folders it changed are noted in the scope's flushes (flushed at once without one). With
// `fallback` a rename across file systems is taken out of the journal again and answers false.
Result<bool> apply_move_op(const TransactionContext& ctx, const ApplyScope& scope, std::size_t seq,
                           records::JournalEntry& entry, records::JournalRename rename, bool fallback);

// Executes entry `seq`; `planned` is the plan's own operation (a write_text keeps its content
// there, not in the journal).
Status run_file_transaction(const TransactionContext& ctx, const ApplyScope& scope, std::size_t seq,
                            const records::FileOp& planned, records::JournalEntry& entry, const EntryPrecheck& precheck);

// Flushes the folder that holds `path`, so a rename or a new name in it survives a crash.
Status sync_parent_folder(std::string_view path);

}  // namespace vlm::transaction
