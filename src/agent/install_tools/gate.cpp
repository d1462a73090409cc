/*
 * Decides whether an uninstall or a rollback of a recorded install may go ahead, by inspecting the
 * install anew and comparing the action it recommends with the one requested. A rollback first
 * passes through rollback_gate_arguments, which uses find_transaction_install to turn a bare
 * transaction id into a named install and game. The completed arguments then go to
 * check_install_action_gate. When the inspection speaks against the action, the result is a
 * conflict that carries its reasons.
 */
#include "agent/install_tools/gate.hpp"

#include <nlohmann/json.hpp>

#include "agent/install_tools/arguments.hpp"
#include "mods/installs/install_queries.hpp"
#include "mods/mod_installs/inspection.hpp"

namespace vlm::agent {
namespace {

// Reasons "a" and "b" give the fixed prefix followed by "a；b"; without reasons the prefix stands
// alone.
AppError recheck_error(const std::vector<std::string>& reasons) {
  std::string text(kRecheckInstallText);
  for (std::size_t i = 0; i < reasons.size(); ++i) {
    if (i > 0) text += "；";
    text += reasons[i];
  }
  return AppError::conflict(std::move(text));
}

}  // namespace

Status check_install_action_gate(const transaction::TransactionContext& ctx, const nlohmann::json& arguments,
                                 bool rollback) {
  // An uninstall without game_id passes ungated, but a rollback passes only when both ids are
  // absent. A rollback that names just one of them goes on and fails below on the other.
  if (!has_argument(arguments, "game_id") && (!rollback || !has_argument(arguments, "install_id"))) return {};
  auto game_id = require_text_argument(arguments, "game_id");
  if (!game_id) return fail(std::move(game_id.error()));
  auto install_id = require_text_argument(arguments, "install_id");
  if (!install_id) return fail(std::move(install_id.error()));
  auto inspection = mod_installs::inspect_install(ctx, *install_id);
  if (!inspection) return fail(std::move(inspection.error()));
  if (inspection->game_id != *game_id) return fail(AppError::not_found(std::string(kInstallOfOtherGameText)));
  const auto& reconciliation = inspection->reconciliation;
  const auto& action = reconciliation.recommended_action;
  if (!rollback) {
    if (action == "safe_uninstall") return {};
    return fail(recheck_error(reconciliation.reasons));
  }
  // Two recommendations permit a rollback, and the one found also decides how strict the file
  // check below is.
  if (action != "rollback_install" && action != "rollback_replacement") return fail(recheck_error(reconciliation.reasons));
  auto transaction_id = require_text_argument(arguments, "transaction_id");
  if (!transaction_id) return fail(std::move(transaction_id.error()));
  // The recommendation holds for one particular transaction, so naming a different one is refused
  // even if the install itself could be rolled back.
  if (reconciliation.rollback_transaction_id != *transaction_id) return fail(recheck_error(reconciliation.reasons));
  // One file in a state other than "owned" refuses the rollback. Undoing a replacement also
  // requires that no file is shared with another install, whereas rollback_install tolerates
  // sharing.
  for (const auto& file : inspection->files) {
    if (file.state != "owned") return fail(recheck_error(reconciliation.reasons));
    if (action == "rollback_replacement" && !file.other_install_ids.empty()) {
      return fail(recheck_error(reconciliation.reasons));
    }
  }
  return {};
}

Result<std::optional<TransactionInstall>> find_transaction_install(const transaction::TransactionContext& ctx,
                                                                   std::string_view transaction_id) {
  auto guard = ctx.db.lock();
  auto install = installs::install_of_install_transaction(guard.conn(), transaction_id);
  if (!install) return fail(std::move(install.error()));
  // A transaction that installed nothing is a normal outcome, reported as an empty optional and
  // not as an error.
  if (!*install) return std::optional<TransactionInstall>();
  // The two tables are joined by nothing but the two given ids, so a row appears only if both the
  // install and the transaction exist. The guard taken above is still held, so both queries run
  // under one lock.
  auto row = guard->query_optional(
      "SELECT i.game_id,f.status FROM installs i, file_transactions f WHERE i.id=?1 AND f.id=?2",
      {**install, transaction_id}, [&](const db::Row& r) -> Result<TransactionInstall> {
        auto game = r.get<std::string>(0);
        if (!game) return fail(std::move(game.error()));
        auto status = r.get<std::string>(1);
        if (!status) return fail(std::move(status.error()));
        return TransactionInstall{**install, std::move(*game), std::move(*status)};
      });
  if (!row) return fail(std::move(row.error()));
  return std::move(*row);
}

Result<nlohmann::json> rollback_gate_arguments(const transaction::TransactionContext& ctx, const nlohmann::json& arguments) {
  // If either id is given, the arguments stay as they are and the gate itself demands the other
  // one.
  if (has_argument(arguments, "game_id") || has_argument(arguments, "install_id")) return arguments;
  const auto transaction_id = optional_text_argument(arguments, "transaction_id");
  if (!transaction_id) return arguments;
  auto install = find_transaction_install(ctx, *transaction_id);
  if (!install) return fail(std::move(install.error()));
  // Rolling back what is rolled back already changes nothing and stays allowed.
  if (!*install || (*install)->status == "rolled_back") return arguments;
  // The ids are added to a copy, so the caller's arguments remain as they were sent.
  nlohmann::json gated = arguments;
  gated["game_id"] = (*install)->game_id;
  gated["install_id"] = (*install)->install_id;
  return gated;
}

}  // namespace vlm::agent
