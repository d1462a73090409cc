// Reconciliation of the installed registry with the deployment history and the package folders:
// a slug's rows show a package only while the folder holds exactly a package that the history
// vouches for; anything else is switched off and reported. Nothing on disk changes.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/error/app_error.hpp"
#include "core/json/describe.hpp"
#include "files/transaction/context.hpp"
#include "records/file_plan.hpp"

namespace vlm::adapter_packages {

struct ReconciliationIssue {
  std::string code;
  std::string message;

  bool operator==(const ReconciliationIssue&) const = default;
};

struct PluginReconciliation {
  std::vector<std::string> registered;
  std::vector<std::string> disabled;
  std::vector<ReconciliationIssue> issues;

  bool operator==(const PluginReconciliation&) const = default;
};

// One pass over every active deployment, slug by slug in byte order. The caller holds the
// workflow lock and the file-transaction lock; the database lock is taken per step. Only a
// database failure, a failed switch-off or a non-Conflict registration failure ends the run.
Result<PluginReconciliation> reconcile_plugin_deployments(const transaction::TransactionContext& ctx);

// Switches the slug's plugins and skills rows off (when they are this folder's) and its MCP
// rows out; whether a plugins row changed.
Result<bool> disable_deployment_registration(const transaction::TransactionContext& ctx, std::string_view slug,
                                             const std::filesystem::path& install_path);

// reconcile_plugin_deployments under the workflow lock, then the file-transaction lock.
Result<PluginReconciliation> run_under_plugin_locks(const transaction::TransactionContext& ctx);

}  // namespace vlm::adapter_packages

template <>
struct vlm::json::Record<vlm::adapter_packages::ReconciliationIssue> {
  using T = vlm::adapter_packages::ReconciliationIssue;
  static constexpr std::string_view name = "ReconciliationIssue";
  static constexpr auto fields = std::tuple{field("code", &T::code), field("message", &T::message)};
};

template <>
struct vlm::json::Record<vlm::adapter_packages::PluginReconciliation> {
  using T = vlm::adapter_packages::PluginReconciliation;
  static constexpr std::string_view name = "PluginReconciliation";
  static constexpr auto fields = std::tuple{field("registered", &T::registered), field("disabled", &T::disabled),
                                            field("issues", &T::issues)};
};
