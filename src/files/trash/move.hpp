// Moving paths into the data root's trash: which paths may go, the item that records each move
// (its folder "trash/<id>" with "payload" and "manifest.json"), and the road from a request to a
// stored internal plan. Nothing is moved here; the engine moves the payload when the plan is
// applied. Reads the disk and manager.db; only the guarded road takes the file-transaction lock.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/app_error.hpp"
#include "files/transaction/context.hpp"
#include "records/file_plan.hpp"
#include "records/trash_item.hpp"
#include "records/trash_request.hpp"
#include "storage/db/connection.hpp"
#include "storage/location/managed_roots.hpp"

namespace vlm::trash {

inline constexpr std::string_view kItemIdPrefix = "trash_";
inline constexpr std::string_view kPayloadName = "payload";
inline constexpr std::string_view kManifestName = "manifest.json";

// One prepared move into the trash and the item that records it.
struct TrashEntry {
  records::MoveOp move;
  records::TrashItem item;
};

// The item folder of an id inside the data root's "trash"; no disk access.
std::filesystem::path item_folder(const storage_location::ManagedRoots& paths, std::string_view id);

// The paths resolved, in order, or the first refusal: links, retained places, the manager's own
// data and the registered roots (or folders above them), and a name the program would not write
// back ("{reason}，无法按原名从回收站还原，程序不把它移入回收站: {path}").
Result<std::vector<std::filesystem::path>> check_trash_move_allowed(const transaction::TransactionContext& ctx,
                                                                    const std::vector<std::string>& paths);

// One entry per path; writes nothing.
Result<std::vector<TrashEntry>> move_paths_to_trash(const storage_location::ManagedRoots& paths,
                                                    const records::TrashRequest& request,
                                                    const std::vector<std::filesystem::path>& resolved);

// The two above in sequence; stores and writes nothing. The caller holds the lock.
Result<std::vector<TrashEntry>> trash_paths_checked(const transaction::TransactionContext& ctx,
                                                    const records::TrashRequest& request);

// Records the entries of transaction `transaction_id`: every manifest written and flushed
// (several at once, on threads of their own), then each row inserted. The caller holds the
// connection inside an open database transaction.
Status record_trash_items(db::Connection& conn, const transaction::TransactionContext& ctx, std::string_view transaction_id,
                          std::vector<TrashEntry>& entries);

// Checks, prepares, validates and stores the moves as a planned internal transaction. A `label`
// replaces the item names as every item's display label.
Result<records::FilePlan> move_paths_to_trash_guarded(const transaction::TransactionContext& ctx,
                                                      const records::TrashRequest& request,
                                                      const std::optional<std::string>& label = std::nullopt);

}  // namespace vlm::trash
