// The start-up step that retires the built-in adapter rows: their package folders go to
// backups/retired-adapters, their games are unbound and their plugins and skills rows removed.
#pragma once

#include "core/error/app_error.hpp"
#include "storage/db/manager_db.hpp"
#include "storage/location/managed_roots.hpp"

namespace vlm::adapters {

// Takes the file-transaction lock, then the database lock, and runs every retirement in one
// immediate database transaction: a failure rolls all rows back (folders already moved stay in
// retired-adapters and are simply not found again next time). Moves folders on disk.
Status retire_builtin_adapters(const db::ManagerDb& db, const storage_location::ManagedRoots& roots);

}  // namespace vlm::adapters
