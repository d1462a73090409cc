// The install status that every reader derives from the install's file transactions, and the
// refresh that stores it and recounts each game's mods. Listing, removal checks, uninstall and
// organisation all use this one expression.
#pragma once

#include <string_view>

#include "core/error/app_error.hpp"
#include "storage/db/connection.hpp"
#include "storage/db/manager_db.hpp"

namespace vlm::installs {

// The derived status of the current `installs` row for an install that has install-transaction
// rows: rolled_back, planned, superseded, partially_restored, uninstalled, removed_missing or
// enabled, the first rule that holds.
extern const std::string_view kDerivedInstallStatusSql;

// The status of the current `installs` row: the derived status when the install has
// install-transaction rows, else the stored `status`.
extern const std::string_view install_status_sql;

// Stores the derived status of every install that has install transactions, recounts each game's
// installed and enabled mods, and drops the removal marks of installs (and their archives) that
// are active again. Runs inside the caller's transaction, with the database lock held.
Status refresh_install_statuses(db::Connection& conn);

// The same refresh in a transaction of its own; takes the database lock.
Status refresh_derived_install_status(const db::ManagerDb& db);

}  // namespace vlm::installs
