/*
 * Removes an installed package by planning one folder move into the backups and storing what a
 * later rollback needs. The registration and the files must agree before a plan is made; then the
 * plan, the removal record and the approval are committed together, and the move is applied last.
 * The registry rows are left alone here. The database lock is held only in short blocks, while the
 * two outer locks last to the end.
 */
#include "games/adapter_packages/removal.hpp"

#include "core/util/uuid.hpp"
#include "files/transaction/plan.hpp"
#include "games/adapter_packages/deployments.hpp"
#include "games/adapter_packages/package_paths.hpp"
#include "games/adapter_packages/package_record.hpp"
#include "games/adapter_packages/plugin_transactions.hpp"
#include "games/adapter_packages/reconcile.hpp"
#include "games/adapter_packages/workflow_lock.hpp"
#include "games/adapters/package.hpp"
#include "storage/location/file_transaction_lock.hpp"

namespace vlm::adapter_packages {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kRegistrationMissing = "适配包登记不存在";
constexpr std::string_view kNotValidated = "适配包未通过完整性校验，请先恢复原有包文件再移除";
constexpr std::string_view kFilesDiffer = "适配包文件与登记不一致，不会移动未知文件";
constexpr std::string_view kBackupExists = "适配包备份位置已存在";
constexpr std::string_view kRemovalFolderPrefix = "package";

}  // namespace

AppError plugin_registration_missing_error() { return AppError::invalid(std::string(kRegistrationMissing)); }

Status record_plugin_removal(db::Connection& conn, const records::FilePlan& plan, std::string_view slug,
                             std::string_view record_json, std::string_view package_updated_at) {
  // The three writes below share one transaction, so there is never an approved move without the
  // record that its commit and rollback read.
  auto tx = db::Transaction::begin(conn, db::Transaction::Mode::Immediate);
  if (!tx) return fail(std::move(tx.error()));
  if (auto ok = transaction::insert_planned_transaction(conn, plan, transaction::kKindPluginRemove); !ok) return ok;
  // The highest rowid marks the slug's newest deployment at this moment. With no deployment the
  // column is NULL, which the rollback check treats as rowid 0, so that any later committed
  // deployment counts as newer.
  auto inserted = conn.execute(
      "INSERT INTO plugin_removals(transaction_id,slug,last_deployment_id,package_json,package_updated_at) "
      "VALUES (?1,?2,(SELECT transaction_id FROM plugin_deployments WHERE slug=?2 ORDER BY rowid DESC LIMIT 1),?3,?4)",
      {plan.id, slug, record_json, package_updated_at});
  if (!inserted) return fail(std::move(inserted.error()));
  if (auto approved = approve_file_transaction(conn, plan.id); !approved) return fail(std::move(approved.error()));
  return tx->commit();
}

Result<std::string> plan_plugin_removal(const transaction::TransactionContext& ctx, std::string_view slug) {
  // The workflow lock comes before the file-transaction lock, as in set_plugin_enabled_state; the
  // opposite order in one place could deadlock the two.
  auto workflow = plugin_workflow_lock();
  auto files = storage_location::lock_global_state();
  if (auto ok = check_slug_ownership(ctx.db, slug); !ok) return fail(std::move(ok.error()));
  auto package_dir = check_adapter_slug_for_install(ctx.paths, slug);
  if (!package_dir) return fail(std::move(package_dir.error()));
  // Reconciliation can switch rows off, so it has to run before the row and its switches are read
  // for the record.
  if (auto reconciled = reconcile_plugin_deployments(ctx); !reconciled) return fail(std::move(reconciled.error()));
  {
    auto locked = ctx.db.lock();
    // An error here stops the removal before a plan exists. unregister_package repeats the check
    // at commit time, as the games may have changed by then.
    if (auto ok = first_game_using_adapter(locked.conn(), slug); !ok) return fail(std::move(ok.error()));
  }
  auto row = find_plugin_by_slug(ctx.db, slug);
  if (!row) return fail(std::move(row.error()));
  auto state = check_deployment_target_locked(ctx, slug, *package_dir);
  if (!state) return fail(std::move(state.error()));
  if (!state->adapter_json) return fail(plugin_registration_missing_error());
  if (!state->plugin_validated) return fail(AppError::conflict(std::string(kNotValidated)));
  if (auto ok = transaction::verify_plan_path_unchanged(ctx, package_dir->string(), true); !ok) {
    return fail(std::move(ok.error()));
  }
  auto content = read_package_contents(ctx.paths, *package_dir, std::nullopt, std::nullopt);
  if (!content) return fail(std::move(content.error()));
  auto package = verify_package_record_sha256(*content, slug);
  if (!package) return fail(std::move(package.error()));
  auto same = adapters::parse_adapter_json(state->adapter_json, package->adapter);
  if (!same) return fail(std::move(same.error()));
  // The version comes from the listed row and the manifest from the registration state; both must
  // match the files on disk, or the folder holds something other than the registered package.
  if (package->adapter.version != row->version || !*same) return fail(AppError::conflict(std::string(kFilesDiffer)));

  // A fresh id names the backup folder, so removing the same slug twice gives two separate
  // backups.
  auto destination = resolve_package_path(ctx.paths,
                                          removed_plugins_dir(ctx.paths) / util::new_prefixed_id(kRemovalFolderPrefix));
  if (!destination) return fail(std::move(destination.error()));
  std::vector<records::FileOp> operations;
  operations.emplace_back(records::MoveOp{package_dir->string(), destination->string()});
  const std::string summary = "移除适配包 " + std::string(slug) + " " + row->version + "（可回滚）";
  auto plan = transaction::validate_file_plan(ctx, std::move(operations), summary, true, std::nullopt);
  if (!plan) return fail(std::move(plan.error()));
  // One move must yield exactly one entry, and that entry must have no earlier state at the
  // destination.
  if (plan->entries.size() != 1 || plan->entries.front().before) {
    return fail(AppError::conflict(std::string(kBackupExists)));
  }

  // The switches are stored as they stand now, so that a rollback brings back a disabled package
  // disabled. The record's previous stays unset, because deploy_catalog_plugin rejects a removal
  // record that has one.
  records::DeploymentRecord record;
  record.content = std::move(*content);
  record.plugin_enabled = row->enabled;
  record.skill_enabled = state->skill_enabled;
  auto record_json = deployment_record_to_json(record);
  if (!record_json) return fail(std::move(record_json.error()));
  {
    auto locked = ctx.db.lock();
    if (auto ok = record_plugin_removal(locked.conn(), *plan, slug, *record_json, row->updated_at.value_or("")); !ok) {
      return fail(std::move(ok.error()));
    }
  }
  // The approval is already committed and the database lock released; an error from this step does
  // not take back the rows written above.
  if (auto ok = fail_approved_transaction(ctx, plan->id); !ok) return fail(std::move(ok.error()));
  return plan->id;
}

}  // namespace vlm::adapter_packages
