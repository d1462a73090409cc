// The gate an uninstall or a rollback of an install passes before its preview and again before its
// execution: when the call names the install, the install must belong to the named game and its
// inspection must recommend exactly this action. Reads only (the inspection reads manager.db and
// the recorded files); takes no lock of its own.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "core/error/app_error.hpp"
#include "files/transaction/context.hpp"

namespace vlm::agent {

inline constexpr std::string_view kInstallOfOtherGameText = "安装记录不属于目标游戏";
inline constexpr std::string_view kRecheckInstallText = "当前安装记录需要重新核对：";

// `rollback` false for uninstall_mod, true for rollback_transaction.
Status check_install_action_gate(const transaction::TransactionContext& ctx, const nlohmann::json& arguments, bool rollback);

// The arguments a rollback is gated with. A call that names neither game nor install but a
// transaction that installed a mod (and is not rolled back already) is gated as if it named that
// install and its game, so that a bare transaction id cannot reach past the workspace or the
// inspection; every other call keeps its arguments.
Result<nlohmann::json> rollback_gate_arguments(const transaction::TransactionContext& ctx, const nlohmann::json& arguments);

// The install a bare rollback's transaction installed, with its game; none for other transactions.
struct TransactionInstall {
  std::string install_id;
  std::string game_id;
  std::string status;  // the transaction's status
};
Result<std::optional<TransactionInstall>> find_transaction_install(const transaction::TransactionContext& ctx,
                                                                   std::string_view transaction_id);

}  // namespace vlm::agent
