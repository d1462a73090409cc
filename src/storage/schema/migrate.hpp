// Schema set-up and versioned migrations of manager.db, run at every open. Creates what is
// missing, adds the columns that older tables lack, runs the data fix-ups of every version step
// the database has not passed yet, records the version, and creates the tables that came later.
#pragma once

#include <cstdint>
#include <string_view>

#include "storage/db/connection.hpp"
#include "storage/db/manager_db.hpp"

namespace vlm::schema {

// The schema version that a migrated database records in its user_version. A database at this
// version or above runs no versioned step.
inline constexpr std::int64_t kManagerSchemaVersion = 24;

// Brings the database behind `db` to the current schema. Takes the handle's lock itself, step by
// step; the caller holds none. The versioned steps run in one transaction: when one fails, none
// of them stays applied and the version keeps its earlier value. May read the environment and
// the file system (the folder of an earlier release's Playwright preset). The move of the older
// organiser-locale setting belongs to the application locale and is not run here: the start-up
// calls app_locale::migrate_mod_organization_locale right after open_manager_db.
Status migrate_manager_schema(const db::ManagerDb& db);

// Whether `table` has a column named exactly `column`. The caller holds the lock.
Result<bool> column_exists(db::Connection& conn, std::string_view table, std::string_view column);

}  // namespace vlm::schema
