/*
 * Replaces an installed catalog package once three views of it agree: the candidate the caller
 * listed earlier, the database rows and the files on disk. A mismatch returns before anything is
 * staged. Both locks are held from the first check through the shared install core, which receives
 * the old package as the baseline it overwrites.
 */
#include "games/adapter_packages/catalog_update.hpp"

#include "games/adapter_packages/catalog_release.hpp"
#include "games/adapter_packages/deployments.hpp"
#include "games/adapter_packages/package_paths.hpp"
#include "games/adapter_packages/package_record.hpp"
#include "games/adapter_packages/removal.hpp"
#include "games/adapter_packages/workflow_lock.hpp"
#include "games/adapters/package.hpp"
#include "storage/location/file_transaction_lock.hpp"
#include "web/download_tasks/version_order.hpp"

namespace vlm::adapter_packages {
namespace {

constexpr std::string_view kSourceChanged = "适配包或来源已改变，跳过本次自动更新";
constexpr std::string_view kLocalChanged = "本地适配包与原部署不一致，跳过本次自动更新";

bool release_fits(const InstalledCatalogPlugin& candidate, const records::CatalogReleasePackage& release) {
  if (release.slug != candidate.slug) return false;
  // A candidate without a plug-in id is matched by its slug alone.
  if (candidate.plugin_id && release.plugin_id != *candidate.plugin_id) return false;
  // Strictly greater: an equal version is refused as well, so the same release is not installed
  // twice.
  return download_tasks::compare_versions(release.version, candidate.version) == std::strong_ordering::greater;
}

}  // namespace

Status auto_update_catalog_plugin(const transaction::TransactionContext& ctx, const InstalledCatalogPlugin& candidate,
                                  const records::CatalogReleasePackage& release) {
  auto workflow = plugin_workflow_lock();
  auto files = storage_location::lock_global_state();
  if (!release_fits(candidate, release)) return fail(AppError::conflict(std::string(kSourceChanged)));
  {
    auto locked = ctx.db.lock();
    auto listed = query_catalog_plugin_transaction(locked.conn(), candidate.slug);
    if (!listed) return fail(std::move(listed.error()));
    // The candidate was listed before the locks were taken. Comparing the whole row, not just the
    // slug, notices a change in the meantime, such as a different transaction id.
    if (listed->empty() || listed->front() != candidate) return fail(AppError::conflict(std::string(kSourceChanged)));
  }
  if (auto ok = check_slug_ownership(ctx.db, candidate.slug); !ok) return ok;
  auto install_dir = check_adapter_slug_for_install(ctx.paths, candidate.slug);
  if (!install_dir) return fail(std::move(install_dir.error()));
  auto state = check_deployment_target_locked(ctx, candidate.slug, *install_dir);
  if (!state) return fail(std::move(state.error()));
  if (!state->adapter_json) return fail(plugin_registration_missing_error());

  auto disk = read_package_contents(ctx.paths, *install_dir, std::nullopt, std::nullopt);
  if (!disk) return fail(std::move(disk.error()));
  auto package = adapters::load_adapter_package(candidate.slug, disk->adapter_json, disk->skill_markdown);
  if (!package) return fail(std::move(package.error()));

  // The lambda is called on the spot so that the database lock ends with it.
  auto record_text = [&] {
    auto locked = ctx.db.lock();
    return locked->query_scalar<std::string>("SELECT package_json FROM plugin_deployments WHERE transaction_id=?1",
                                             {candidate.transaction_id});
  }();
  if (!record_text) return fail(std::move(record_text.error()));
  auto deployed = records::read_deployment_record(*record_text);
  if (!deployed) return fail(std::move(deployed.error()));

  auto same_adapter = adapters::parse_adapter_json(state->adapter_json, package->adapter);
  if (!same_adapter) return fail(std::move(same_adapter.error()));
  // Links the views: disk to deployment record by hash, disk to candidate by version, and disk to
  // registered adapter by content.
  if (disk->hashes != deployed->content.hashes || package->adapter.version != candidate.version || !*same_adapter) {
    return fail(AppError::conflict(std::string(kLocalChanged)));
  }

  // Moves the disk contents away, so comparisons with them belong above. The switches come from
  // the current rows and not from the old deployment record, which keeps a later change by the
  // user.
  const records::PreviousPackage previous{std::move(*disk), candidate.transaction_id, state->plugin_enabled,
                                          state->skill_enabled};
  return execute_catalog_release(ctx, release, *install_dir, std::nullopt, previous);
}

}  // namespace vlm::adapter_packages
