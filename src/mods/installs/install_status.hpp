// The install status that every reader derives from the install's file transactions, and the
// refresh that stores it and recounts each game's mods. Listing, removal checks, uninstall and
// organisation all use this one expression. The stored statuses and counts are kept in step where
// they change: each status change of a file transaction refreshes, in its own database
// transaction, the few installs it bears on; reads only read them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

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
// are active again. Runs inside the caller's transaction, with the database lock held. Its cost
// grows with every install ever made: start-up runs it once, for whatever changed while the
// program was stopped.
Status refresh_install_statuses(db::Connection& conn);

// The same for the listed installs and their games only.
Status refresh_installs(db::Connection& conn, const std::vector<std::string>& install_ids);

// The same for the installs whose status the file transaction `transaction_id` can change (those
// it installs, uninstalls or replaces, and with `may_restore`, which a restore from the trash
// needs, those whose trashed files it brings back): what a status change of that transaction
// runs inside its own database transaction.
Status refresh_transaction_installs(db::Connection& conn, std::string_view transaction_id, bool may_restore);

// The whole refresh in a transaction of its own; takes the database lock.
Status refresh_derived_install_status(const db::ManagerDb& db);

}  // namespace vlm::installs
