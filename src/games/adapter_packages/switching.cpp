/*
 * Switches an installed package on or off under the workflow and file-transaction locks.
 * Reconciliation runs first, then the row is read and its source and folder are checked. Only
 * switching on goes through the content check, which ties together the files, the registered
 * manifest and a committed deployment. The row is then updated in one database transaction, and
 * listeners hear of MCP changes after it.
 */
#include "games/adapter_packages/switching.hpp"

#include "core/paths/paths.hpp"
#include "core/util/time.hpp"
#include "games/adapter_packages/deployments.hpp"
#include "games/adapter_packages/package_paths.hpp"
#include "games/adapter_packages/package_record.hpp"
#include "games/adapter_packages/plugin_mcp_rows.hpp"
#include "games/adapter_packages/reconcile.hpp"
#include "games/adapter_packages/workflow_lock.hpp"
#include "games/adapters/package.hpp"
#include "games/adapters/validate.hpp"
#include "storage/location/file_transaction_lock.hpp"

namespace vlm::adapter_packages {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNotValidated = "适配包未通过完整性校验";
constexpr std::string_view kContentMismatch = "适配包内容与已校验登记不一致";
constexpr std::string_view kNoDeployment = "适配包缺少匹配的已提交部署";
constexpr std::string_view kUnknownPlace = "不能切换来源或安装位置未知的适配包";
constexpr std::string_view kOwnerChanged = "适配包归属在切换时已改变";

// Reads the manifest text directly from the plugins table under a short lock of its own; an empty
// optional means the slug has no row.
Result<std::optional<std::string>> stored_adapter_json(const transaction::TransactionContext& ctx, std::string_view slug) {
  auto locked = ctx.db.lock();
  return locked->query_optional("SELECT adapter_json FROM plugins WHERE slug=?1", {slug},
                                [](const db::Row& r) { return r.get<std::string>(0); });
}

}  // namespace

Result<records::Content> verify_and_enable_plugin(const transaction::TransactionContext& ctx,
                                                  const adapters::PluginSummary& row, const fs::path& package_dir) {
  if (!row.validated) return fail(AppError::denied(std::string(kNotValidated)));
  auto content = read_package_contents(ctx.paths, package_dir, std::nullopt, std::nullopt);
  if (!content) return fail(std::move(content.error()));
  auto package = verify_package_record_sha256(*content, row.slug);
  if (!package) return fail(std::move(package.error()));
  auto stored = stored_adapter_json(ctx, row.slug);
  if (!stored) return fail(std::move(stored.error()));
  // Version and manifest are compared separately, the first with the caller's row and the second
  // with the text just read from the database.
  if (package->adapter.version != row.version) return fail(AppError::denied(std::string(kContentMismatch)));
  auto same = adapters::parse_adapter_json(*stored, package->adapter);
  if (!same) return fail(std::move(same.error()));
  if (!*same) return fail(AppError::denied(std::string(kContentMismatch)));

  // Newest first; a committed deployment of the slug that fails its own check ends the walk, so a
  // damaged record is reported rather than passed over.
  auto deployments = list_active_plugin_deployments(ctx);
  if (!deployments) return fail(std::move(deployments.error()));
  for (const auto& deployment : *deployments) {
    // Other slugs and deployments that are not committed are skipped before loading, so damage in
    // their records cannot block this slug.
    if (deployment.slug != row.slug || deployment.status != transaction::kCommitted) continue;
    auto record = load_verified_deployment(ctx, deployment);
    if (!record) return fail(std::move(record.error()));
    // The file hashes decide the match. If the newest committed deployment differs but an older
    // one has the same hashes, the older one is enough.
    if (record->content.hashes == content->hashes) return std::move(*content);
  }
  return fail(AppError::denied(std::string(kNoDeployment)));
}

Result<adapters::PluginSummary> set_plugin_enabled_state(const transaction::TransactionContext& ctx, std::string_view slug,
                                                         bool enabled) {
  auto workflow = plugin_workflow_lock();
  if (auto ok = adapters::validate_adapter_slug(slug); !ok) return fail(std::move(ok.error()));
  auto files = storage_location::lock_global_state();
  // The row must be read after this pass, which may itself have switched it off.
  if (auto reconciled = reconcile_plugin_deployments(ctx); !reconciled) return fail(std::move(reconciled.error()));
  auto row = find_plugin_by_slug(ctx.db, slug);
  if (!row) return fail(std::move(row.error()));
  const fs::path package_dir = installed_package_dir(ctx.paths, slug);
  // Paths are compared by component, not as raw text. The package must be external and sit in the
  // folder derived from its slug.
  if (row->source != "external" || !paths::path_components_equal(fs::path(row->install_path), package_dir)) {
    return fail(AppError::denied(std::string(kUnknownPlace)));
  }
  // Switching off skips the content check, so a package whose files no longer match can still be
  // disabled.
  if (enabled) {
    if (auto verified = verify_and_enable_plugin(ctx, *row, package_dir); !verified) {
      return fail(std::move(verified.error()));
    }
  }
  auto servers_changed = ctx.db.transaction([&](db::Connection& conn) -> Result<bool> {
    // The source and install path read earlier are repeated in the condition. If the row has
    // changed hands since, no row is updated, and the count of 0 becomes a conflict.
    auto updated = conn.execute(
        "UPDATE plugins SET enabled=?2,updated_at=?3 WHERE slug=?1 AND source=?4 AND install_path=?5",
        {slug, enabled, util::now_timestamp(), row->source, row->install_path});
    if (!updated) return fail(std::move(updated.error()));
    if (*updated != 1) return fail(AppError::conflict(std::string(kOwnerChanged)));
    // Switching on leaves the MCP server rows as they are and reports no change; only switching
    // off touches them.
    if (enabled) return false;
    return disable_plugin_mcp_servers(conn, slug);
  });
  if (!servers_changed) return fail(std::move(servers_changed.error()));
  // The notification waits until the transaction has succeeded, so listeners are not told of a
  // change that was rolled back.
  if (*servers_changed && ctx.hooks) ctx.hooks->notify_plugin_change(std::string(slug));
  // The returned row was read before the update, so only its enabled value is brought up to date
  // here.
  row->enabled = enabled;
  return std::move(*row);
}

}  // namespace vlm::adapter_packages
