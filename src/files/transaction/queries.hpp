// The engine's single-row statements and row readers over manager.db that the trash, the
// snapshots and the install history share, and the agreement checks of snapshot manifests and
// install transactions. Each reader takes the connection its caller holds under the database
// lock, unless it says it takes the lock itself.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error/app_error.hpp"
#include "files/transaction/context.hpp"
#include "records/file_plan.hpp"
#include "records/snapshot_manifest.hpp"
#include "storage/db/connection.hpp"

namespace vlm::transaction {

// The registered folder of a game.
Result<std::string> game_root_path(db::Connection& conn, std::string_view game_id);
// The snapshot folders of a game whose transactions committed, newest first.
Result<std::vector<std::string>> committed_snapshot_paths(db::Connection& conn, std::string_view game_id);
// What a trash-restore transaction brings back of committed uninstalls: (install id, original path).
Result<std::vector<std::pair<std::string, std::string>>> restored_uninstall_files(db::Connection& conn,
                                                                                  std::string_view transaction_id);

// The single committed install transaction of an install in a game: (id, plan_json, journal_json).
struct InstallHistoryRow {
  std::string transaction_id;
  std::string plan_json;
  std::string journal_json;
};
Result<std::optional<InstallHistoryRow>> committed_install_transaction(db::Connection& conn, std::string_view install_id,
                                                                       std::string_view game_id);

// The install action a transaction records (library installs are left to their own checks).
struct InstallTransactionRow {
  std::string install_id;
  std::string action;
  std::optional<std::string> replaced_install_id;
};
Result<std::optional<InstallTransactionRow>> read_install_transaction_row(db::Connection& conn,
                                                                          std::string_view transaction_id);

// Runs before every apply: a transaction that records an install action passes the checks the
// install subsystem registered for it; one that records none passes. Takes the database lock
// for the read only.
Status check_install_transaction_before_apply(const TransactionContext& ctx, std::string_view transaction_id,
                                              const records::FilePlan& plan);

// "安装清单、复制计划与事务日志无法对应"
AppError install_journal_mismatch_error();

// The manifest of a snapshot folder, when it still agrees with the snapshot's registered row:
// read without following links, a regular file before and after, its path and game as
// registered; otherwise the Conflict "快照清单与登记记录不一致".
Result<records::SnapshotManifest> check_snapshot_manifest(const TransactionContext& ctx, std::string_view game_id,
                                                          std::string_view snapshot_path);

}  // namespace vlm::transaction
