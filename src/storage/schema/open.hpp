// Opening manager.db: the shared handle, with the connection options set and the schema brought up
// to date, as every start (and every test of a feature that keeps its state there) gets it.
#pragma once

#include <filesystem>

#include "core/error/app_error.hpp"
#include "storage/db/manager_db.hpp"

namespace vlm::schema {

// Opens manager.db at `path` (creating its folder chain), sets the connection options and brings
// the schema up to date (migrate_manager_schema). Touches the disk.
Result<db::ManagerDb> open_manager_db(const std::filesystem::path& path);

}  // namespace vlm::schema
