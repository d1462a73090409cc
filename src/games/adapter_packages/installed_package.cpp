/*
 * Hands out the two texts of an installed package once a series of checks has passed, each relying
 * on the one before. The registry is reconciled, the plugin row is matched with the folder derived
 * from the slug, the skills row is matched with that plugin row, and the folder's content is
 * verified last.
 */
#include "games/adapter_packages/installed_package.hpp"

#include "core/paths/paths.hpp"
#include "games/adapter_packages/package_paths.hpp"
#include "games/adapter_packages/reconcile.hpp"
#include "games/adapter_packages/switching.hpp"
#include "games/adapter_packages/workflow_lock.hpp"
#include "games/adapters/package.hpp"
#include "storage/location/file_transaction_lock.hpp"

namespace vlm::adapter_packages {
namespace {

constexpr std::string_view kElsewhere = "适配包安装位置与登记不一致";
constexpr std::string_view kSkillMismatch = "适配包的 Skill 位置或来源与登记不一致";

}  // namespace

Result<InstalledPluginPackage> read_installed_plugin_package(const transaction::TransactionContext& ctx,
                                                             std::string_view slug) {
  auto workflow = plugin_workflow_lock();
  auto files = storage_location::lock_global_state();
  if (auto ok = check_slug_ownership(ctx.db, slug); !ok) return fail(std::move(ok.error()));
  // This must come before the row is read, so that the row reflects plans committed since the last
  // reconciliation.
  if (auto reconciled = reconcile_plugin_deployments(ctx); !reconciled) return fail(std::move(reconciled.error()));
  auto row = find_plugin_by_slug(ctx.db, slug);
  if (!row) return fail(std::move(row.error()));
  auto install_dir = check_adapter_slug_for_install(ctx.paths, slug);
  if (!install_dir) return fail(std::move(install_dir.error()));
  if (!paths::path_components_equal(fs::path(row->install_path), *install_dir)) {
    return fail(AppError::denied(std::string(kElsewhere)));
  }
  // Name, source and location must match in one skills row; a row with the right name at another
  // location is refused. The lambda releases the database lock before the folder is verified.
  auto skill_registered = [&]() -> Result<bool> {
    auto locked = ctx.db.lock();
    return locked->query_scalar<bool>("SELECT EXISTS(SELECT 1 FROM skills WHERE name=?1 AND source=?2 AND location=?3)",
                                      {slug, row->source, (*install_dir / adapters::kSkillFileName).string()});
  }();
  if (!skill_registered) return fail(std::move(skill_registered.error()));
  if (!*skill_registered) return fail(AppError::denied(std::string(kSkillMismatch)));
  auto content = verify_and_enable_plugin(ctx, *row, *install_dir);
  if (!content) return fail(std::move(content.error()));
  // Version and switch come from the row read earlier, the texts from the verified content.
  return InstalledPluginPackage{std::string(slug), row->version, row->enabled, std::move(content->adapter_json),
                                std::move(content->skill_markdown)};
}

}  // namespace vlm::adapter_packages
