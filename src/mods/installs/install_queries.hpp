// The small queries over install records that install, uninstall, replacement, rollback and
// evidence code share: each reads one row (or one fact) of `installs`, `install_transactions` and
// `install_replacements`, and the present-install condition of listings and organisation. Each
// takes the connection its caller holds under the database lock; absence is an empty optional.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error/app_error.hpp"
#include "storage/db/connection.hpp"

namespace vlm::installs {

// The condition that the current `installs` row still counts as installed: its status is
// enabled, disabled, installed or partially_restored, and it was neither dropped after its files
// went missing nor removed from its game's managed list.
std::string build_install_status_sql();

// The game of an install.
Result<std::optional<std::string>> read_install_game_id(db::Connection& conn, std::string_view install_id);
// The install's files_json as stored.
Result<std::optional<std::string>> read_install_files_json(db::Connection& conn, std::string_view install_id);

// The newest committed transaction among the install's `install` actions (newest by the
// transaction's created_at, then row order).
Result<std::optional<std::string>> newest_committed_install_transaction(db::Connection& conn, std::string_view install_id);
// The install's `install` transaction when the install has exactly one `install` action, and that
// transaction is committed and belongs to the game.
Result<std::optional<std::string>> sole_committed_install_transaction(db::Connection& conn, std::string_view install_id,
                                                                      std::string_view game_id);
// True while some file transaction is applying, rolling back or failed its recovery.
Result<bool> unresolved_transaction_exists(db::Connection& conn);
// True while some transaction is unresolved or the install has a committed uninstall.
Result<bool> install_uninstall_blocked(db::Connection& conn, std::string_view install_id);

struct ReplacementLink {
  std::string transaction_id;
  std::string other_install_id;  // the replacing install, or the replaced one
};
// The newest committed replacement that replaced this install (other: the replacing install).
Result<std::optional<ReplacementLink>> newest_replacement_of(db::Connection& conn, std::string_view install_id);
// The newest committed replacement this install made (other: the install it replaced).
Result<std::optional<ReplacementLink>> newest_replacement_by(db::Connection& conn, std::string_view install_id);

// The install recorded by a transaction's `install` action, or by its `uninstall` action.
Result<std::optional<std::string>> install_of_install_transaction(db::Connection& conn, std::string_view transaction_id);
Result<std::optional<std::string>> install_of_uninstall_transaction(db::Connection& conn, std::string_view transaction_id);

struct ReplacementPair {
  std::string replaced_install_id;
  std::string replacement_install_id;
};
// The replacement a transaction performs.
Result<std::optional<ReplacementPair>> replacement_of_transaction(db::Connection& conn, std::string_view transaction_id);
// True when an install linked to the transaction was dropped after its files went missing.
Result<bool> transaction_install_removed_missing(db::Connection& conn, std::string_view transaction_id);
// True when an install linked to the transaction was replaced by a replacement whose transaction
// is committed, applying, rolling back or failed its recovery.
Result<bool> transaction_install_replaced(db::Connection& conn, std::string_view transaction_id);

// The derived status of an install of the game that has an `install` link (evidence callers).
Result<std::optional<std::string>> linked_install_status(db::Connection& conn, std::string_view install_id,
                                                         std::string_view game_id);
struct InstallFilesRecord {
  std::string install_root;
  std::optional<std::string> files_json;  // none when the stored text exceeds the cap
};
// The install root and files of an install of the game, the files only up to `max_bytes` of text.
Result<std::optional<InstallFilesRecord>> read_install_files_capped(db::Connection& conn, std::string_view install_id,
                                                                    std::string_view game_id, std::int64_t max_bytes);

}  // namespace vlm::installs
