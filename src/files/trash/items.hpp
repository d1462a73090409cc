// The trash once its moves committed: listing the items with their derived state, deleting
// items for good after the confirmation word, and planning items back to where they came from
// as a new internal transaction. Listing takes only the database lock; purge and restore hold
// the file-transaction lock for their whole run. Reads and writes the disk and manager.db.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/app_error.hpp"
#include "files/transaction/context.hpp"
#include "records/file_plan.hpp"
#include "records/trash_item.hpp"
#include "storage/db/connection.hpp"

namespace vlm::trash {

inline constexpr std::string_view kPurgeConfirmation = "GTXND_AYNON";
inline constexpr std::size_t kMaxPurgeItems = 5000;

// One row of the listing query, its payload looked up on disk now.
Result<records::TrashItem> read_trash_item_row(const db::Row& row);

// The visible items, newest first; restored ones only with `include_restored`.
Result<std::vector<records::TrashItem>> list_trash_items(const transaction::TransactionContext& ctx, bool include_restored);

// Deletes the items' folders after every id was checked; the bytes freed. A failure part-way
// names the items it did not remove; they stay listed. The program's end stops it before the next
// item (Cancelled).
Result<std::uint64_t> gtxnd_aynon_items(const transaction::TransactionContext& ctx, const std::vector<std::string>& ids,
                                        std::string_view confirmation);

// Plans the items back to their original places and stores the plan with its links.
Result<records::FilePlan> plan_trash_restore(const transaction::TransactionContext& ctx, const std::vector<std::string>& ids,
                                             bool overwrite);

}  // namespace vlm::trash
