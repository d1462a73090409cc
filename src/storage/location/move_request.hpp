// The request to move the data root: checked and recorded as the pending move in
// storage-location.db; the move itself happens at the next start. The two target checks run
// again at that start against the state of that moment.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/error/app_error.hpp"
#include "records/pending_move.hpp"
#include "storage/db/connection.hpp"
#include "storage/db/manager_db.hpp"
#include "storage/location/storage_location.hpp"

namespace vlm::storage_location {

// The chosen folder still exists and is the same folder, the target overlaps neither the data
// root nor the fixed application folder, and (before the copy) nothing exists at the target.
// Reads the file system.
Status validate_storage_target(const StorageLocation& location, const std::filesystem::path& data_root,
                               const records::Migration& migration);

// No unfinished file transaction, and no registered game folder overlapping the data root or the
// target. Runs queries on `conn`; the caller holds whatever lock guards it.
Status check_migration_preconditions(db::Connection& conn, const std::filesystem::path& data_root,
                                     const std::filesystem::path& target);

// Checks the chosen parent folder and records the move to <parent>/Velmora. Takes the manager.db
// lock, then (after releasing it) the location's lock; never both at once.
Status request_storage_migration(const StorageLocation& location, const std::filesystem::path& data_root,
                                 const db::ManagerDb& db, std::string_view parent);

// Arguments of the command migrate_storage.
struct MigrateStorageArgs {
  std::string parent;
};

// Body of the command migrate_storage; its reply is JSON null.
Status migrate_storage(const StorageLocation& location, const std::filesystem::path& data_root, const db::ManagerDb& db,
                       const MigrateStorageArgs& args);

}  // namespace vlm::storage_location
