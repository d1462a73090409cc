// The start-up step that decides the data root, and the only place where a requested move is
// carried out: copy, verify, rewrite, switch over, or record the failure and stay where we are.
// Holds the location's lock for its whole run and, while a move is applied, the file-transaction
// lock. Touches the disk and opens its own connections to the old and the copied manager.db.
#pragma once

#include <filesystem>

#include "core/error/app_error.hpp"
#include "storage/location/storage_location.hpp"

namespace vlm::storage_location {

inline constexpr std::string_view kStagingPrefix = ".vlm-storage-";

// The data root to work on: the default root, the root of an earlier move, or the target of a
// move completed now. A failed move is recorded (see read_storage_migration_error) and the
// current root returned; only a missing manager.db in a moved root, or a failure to record,
// ends the start.
Result<std::filesystem::path> resolve_data_root(const StorageLocation& location);

}  // namespace vlm::storage_location
