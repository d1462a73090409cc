// Deployments of adapter packages: the plugin_deployments rows with their stored records, the
// check that a slug's registry rows belong to a deployment, and the proof that a stored record is
// exactly what its transaction copies and where it came from.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/app_error.hpp"
#include "files/transaction/context.hpp"
#include "records/deployment.hpp"
#include "records/file_plan.hpp"
#include "storage/db/connection.hpp"

namespace vlm::adapter_packages {

// What the registry holds for a slug: the plugins row (present exactly when `adapter_json` is)
// and the skills row's switch (true without one).
struct RegistrationState {
  std::optional<std::string> adapter_json;
  bool plugin_enabled = false;
  bool plugin_validated = false;
  bool skill_enabled = true;
};

struct ActiveDeploymentRow {
  std::string transaction_id;
  std::string slug;
  std::string install_path;
  std::string status;  // "missing" without a file_transactions row
  std::string kind;    // empty without one
  std::optional<std::string> finished_at;
};

// The slug's plugins and skills rows, when present, are external and point at `install_path` and
// its SKILL.md (paths compared component by component); else Conflict
// "已有插件或 Skill 路径/来源不属于此部署，拒绝接管". The caller holds the database lock.
Result<RegistrationState> check_deployment_target(db::Connection& conn, std::string_view slug,
                                                  const std::filesystem::path& install_path);
// The same under the database lock.
Result<RegistrationState> check_deployment_target_locked(const transaction::TransactionContext& ctx, std::string_view slug,
                                                         const std::filesystem::path& install_path);

// Marks a plug-in transaction approved inside the caller's database transaction.
Result<std::int64_t> approve_file_transaction(db::Connection& conn, std::string_view transaction_id);
// The game registered at that folder; no row is the database's no-row error.
Result<std::string> find_game_id_by_root(db::Connection& conn, std::string_view root);
// The stored text of a deployment record.
Result<std::string> deployment_record_to_json(const records::DeploymentRecord& record);

// The active deployments with their transaction's status, kind and finish time, newest first.
// Takes the database lock.
Result<std::vector<ActiveDeploymentRow>> list_active_plugin_deployments(const transaction::TransactionContext& ctx);

// Without a previous package, nothing; otherwise the plan must overwrite the install folder's
// adapter.json and SKILL.md exactly as the previous package had them, else Conflict
// "旧包快照与事务覆盖前哈希不一致".
Status check_overwrite_snapshot(const records::FilePlan& plan, const std::filesystem::path& install_dir,
                                const std::optional<records::PreviousPackage>& previous);

// Whether the folder is a catalog release staging folder: staging/plugin-catalog/release-<16 of
// A-Z, a-z, 0-9>.
bool is_catalog_release_staging_dir(const storage_location::ManagedRoots& roots, const std::filesystem::path& path);

// The deployment's record, proven: version 1, digests and packages, install folder, and a source
// that is the registered draft (or catalog release folder) its reviewed plan copied from.
Result<records::DeploymentRecord> load_verified_deployment(const transaction::TransactionContext& ctx,
                                                           const ActiveDeploymentRow& row);

}  // namespace vlm::adapter_packages
