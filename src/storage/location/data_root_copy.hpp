// The copy of a data root made before a move: every file copied and checked by digest, snapshot
// manifests re-pointed, and every stored absolute path inside the copied manager.db rewritten to
// the new root. The current root is only read (apart from folding its write-ahead log into
// manager.db). Runs at start-up under the location's lock and the file-transaction lock.
// Touches the disk and opens its own connections to the two manager.db files.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "core/error/app_error.hpp"
#include "storage/db/connection.hpp"

namespace vlm::storage_location {

// Opens root/manager.db for the move: it and any of its companion files must be plain regular
// files; opened read-write without creating it; 8 s busy timeout, full synchronous.
Result<db::Connection> open_manager_db_for_move(const std::filesystem::path& root);

// Folds the write-ahead log into the main file; Conflict "数据库仍在使用，暂时无法迁移" while
// another connection keeps it busy.
Status checkpoint_and_verify_db(db::Connection& conn);

// Copies the data root `from` into the new, empty staging folder `stage` and rewrites the copied
// database for the new root `target`. On success the copy is verified, committed, has passed
// SQLite's quick check and is checkpointed. `from` is never changed.
Status migrate_storage_location(const std::filesystem::path& from, const std::filesystem::path& stage,
                                const std::filesystem::path& target);

// The path `text` moved from `from` to `target` when it lies under `from` by plain names and not
// in its folder "private"; nothing when it is to stay. A moved path that is not UTF-8 is Invalid.
Result<std::optional<std::string>> relocate_path_text(std::string_view text, const std::filesystem::path& from,
                                                      const std::filesystem::path& target);

// Relocates every string inside `value` (member names are never changed); true when any changed.
Result<bool> rewrite_json_paths(nlohmann::json& value, const std::filesystem::path& from,
                                const std::filesystem::path& target);

}  // namespace vlm::storage_location
