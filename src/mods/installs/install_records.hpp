// Reading the installs of a game as the listings, the inspection and the install tools see them:
// one row of the listing query into an `InstallSummary`, the listing itself (newest first, with
// the derived status), and one install by id. Reads manager.db under its lock, one statement at a
// time; writes only the derived statuses that `load_install_record` refreshes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error/app_error.hpp"
#include "records/install.hpp"
#include "storage/db/connection.hpp"
#include "storage/db/manager_db.hpp"

namespace vlm::installs {

// One row of the listing query (eleven columns: id, game id, display name, version, source,
// status, install root, files JSON, metadata JSON, installed-at, tag ids JSON). Version and install
// root may be NULL; any other NULL, non-text or non-UTF-8 column is a Db error; unreadable JSON
// in the files, metadata or tags is a Json error. A faulty download origin only reads as null.
Result<records::InstallSummary> read_install_summary_row(const db::Row& row);

// One listed row: its install id and the row read, or that row's own error.
struct InstallRow {
  std::string id;
  Result<records::InstallSummary> summary;
};

// Every row of the game's installs (and, with `include_active_elsewhere`, the active installs of
// every other game), newest first, each read on its own so that one damaged row spoils only
// itself. Db error when the statement fails.
Result<std::vector<InstallRow>> list_install_rows(const db::ManagerDb& db, std::string_view game_id,
                                                  bool include_active_elsewhere);

// The installs of `list_install_rows`, or the error of the first row that does not read.
Result<std::vector<records::InstallSummary>> list_install_records(const db::ManagerDb& db, std::string_view game_id,
                                                                  bool include_active_elsewhere);

// One install by id, with its derived status: its game must be registered, the stored statuses are
// refreshed first, and an install whose row does not read answers that row's error. NotFound with
// the id when there is no such install.
Result<records::InstallSummary> load_install_record(const db::ManagerDb& db, std::string_view install_id);

}  // namespace vlm::installs
