// The small routines the engine executes plans with: copying a file or a folder tree to a path
// that must not exist yet, and the initial write-ahead journal entry of every planned entry.
// Copies and tree flushes stop at the program's end (Cancelled) before their next chunk or name,
// leaving what they wrote so far. Blocking; no lock of their own.
#pragma once

#include <string_view>
#include <vector>

#include "core/error/app_error.hpp"
#include "files/transaction/context.hpp"
#include "files/transaction/path_rules.hpp"
#include "records/file_plan.hpp"
#include "records/journal.hpp"

namespace vlm::transaction {

// Copies the regular file `source` (links not followed) into a new file at `destination`
// (missing parents created, never replacing), carries its permission bits and file times over
// and flushes the copy. Io errors; a partly written copy is left for the caller.
Status copy_file_new(std::string_view source, std::string_view destination);

// Copies what is left of the open file `from` into the open file `to`, retrying interrupted reads.
Status copy_open_file(int from, int to, std::string_view display);

// copy_file_new, answering the fingerprint of the bytes it wrote, taken while copying: the copy
// is not read back to describe it.
Result<records::Fingerprint> copy_file_new_fingerprinted(std::string_view source, std::string_view destination);

// Gives the open copy `to` (at `path`, shown as `display` in errors) the permission bits and file
// times of the open source `from`, then flushes it to disk.
Status carry_attributes_and_flush(int from, int to, std::string_view path, std::string_view display);

// Flushes the folder itself, so the names made in it survive a crash.
Status sync_folder(std::string_view path);

// The folder at `path`, made with its missing parents when it is not there, each new one's name
// flushed into the folder above it before this returns: whatever is moved into it later (an
// original parked in the backups) must not hang on a name that never reached the disk.
Status ensure_folder_durable(std::string_view path);

// Flushes the file at `path`, or every file and folder below the folder at `path` and the folder
// itself, deepest first (links and special files are passed over): output another part wrote
// without flushing reaches the disk before it is renamed into place.
Status flush_tree(std::string_view path);

// Creates `destination` as a new folder and copies the tree below `source` into it, folders
// first. A link inside is the Denied "拒绝复制链接或特殊文件: {}"; what was copied stays.
Status copy_tree_new(std::string_view source, std::string_view destination);

// The journal entry of plan entry `seq` before anything is touched: backup, undo and park
// places, the missing ancestors of the target, state "pending", no renames yet.
Result<records::JournalEntry> build_journal_entry(const TransactionContext& ctx, const PathList& registered,
                                                  std::string_view transaction_id, std::size_t seq,
                                                  const records::PlannedEntry& planned);
// One entry per plan entry, in plan order; the first error stops the building.
Result<std::vector<records::JournalEntry>> build_journal_entries(const TransactionContext& ctx,
                                                                 const records::FilePlan& plan);

}  // namespace vlm::transaction
