/*
 * Supplies the checks, lookups and apply step that package transactions use around the file
 * engine. The functions that take a TransactionContext lock the database themselves, while those
 * that take a connection rely on the caller's lock, so the first kind must not be called with that
 * lock held. The removal check ties three things together: the stored plan, the moved folder on
 * disk and the digests of the record.
 */
#include "games/adapter_packages/plugin_transactions.hpp"

#include <set>

#include "core/paths/paths.hpp"
#include "core/util/program_stop.hpp"
#include "core/util/time.hpp"
#include "files/transaction/apply.hpp"
#include "games/adapter_packages/package_paths.hpp"
#include "games/adapter_packages/plugin_mcp_rows.hpp"
#include "games/adapters/validate.hpp"

namespace vlm::adapter_packages {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kRetiredDeployment = "所选部署属于已移除的版本；请重新安装或重新预览草稿";
constexpr std::string_view kDuplicateServerId = "适配包内的工具标识重复：";
constexpr std::string_view kServerIdTaken = "MCP 工具标识已被其他连接占用，请先解决冲突：";
// Opens with the closing bracket, since first_game_using_adapter puts the opening one and the
// game's name in front.
constexpr std::string_view kGameStillBound =
    "」仍绑定此适配包，请先在「游戏库 → 对应游戏更多操作 → 选择适配包 → 移除适配包」解绑后重试";
constexpr std::string_view kBadUpdateRecord = "云适配包更新记录无效";
constexpr std::string_view kUpdateWithoutPrevious = "云适配包更新缺少旧版部署记录";
constexpr std::string_view kRemovalNotOneMove = "适配包移除必须移动一个完整包目录";
constexpr std::string_view kRemovalNotAMove = "适配包移除未使用可回滚的移动操作";
constexpr std::string_view kRemovalMismatch = "移除的适配包与已校验快照不一致";

// The statement is kept exactly as the catalog check and the update compare it, layout included.
constexpr std::string_view kInstalledCatalogSql = R"(SELECT p.slug,p.version,f.id,o.plugin_id FROM plugins p
        JOIN file_transactions f ON f.id=(
            SELECT d.transaction_id FROM active_plugin_deployments d
            JOIN file_transactions t ON t.id=d.transaction_id
            WHERE d.slug=p.slug AND t.status='committed' ORDER BY d.generation DESC LIMIT 1)
        LEFT JOIN catalog_plugin_origins o ON o.transaction_id=f.id
        WHERE p.source='external' AND p.validated=1 AND (?1 IS NULL OR p.slug=?1)
          AND (o.plugin_id IS NOT NULL OR f.kind=?2) ORDER BY p.slug)";

}  // namespace

fs::path removed_plugins_dir(const storage_location::ManagedRoots& roots) {
  return roots.data_root / "backups" / kRemovedPluginsFolder;
}

Status check_deployment_still_active(const transaction::TransactionContext& ctx, std::string_view transaction_id) {
  auto locked = ctx.db.lock();
  // The first EXISTS matters: a transaction with no row in plugin_deployments is not a package
  // deployment and must pass, while one with such a row but no active one is refused.
  auto retired = locked->query_scalar<bool>(
      "SELECT EXISTS(SELECT 1 FROM plugin_deployments WHERE transaction_id=?1) AND "
      "NOT EXISTS(SELECT 1 FROM active_plugin_deployments WHERE transaction_id=?1)",
      {transaction_id});
  if (!retired) return fail(std::move(retired.error()));
  if (*retired) return fail(AppError::conflict(std::string(kRetiredDeployment)));
  return {};
}

Status check_mcp_server_id_free(db::Connection& conn, std::string_view slug, const records::GameAdapter& adapter) {
  // The declared ids are checked before conversion, so a duplicate is reported under the id
  // written in adapter.json rather than as a clash of derived record ids.
  std::set<std::string> seen;
  for (const auto& server : adapter.mcp_servers) {
    if (auto ok = adapters::validate_adapter_slug(server.id); !ok) return fail(std::move(ok.error()));
    if (!seen.insert(server.id).second) return fail(AppError::invalid(std::string(kDuplicateServerId) + server.id));
  }
  auto configs = plugin_server_configs(slug, adapter.mcp_servers);
  if (!configs) return fail(std::move(configs.error()));
  for (const auto& config : *configs) {
    // IS NOT treats NULL as a value in SQLite: a row with no plugin_slug counts as held by another
    // connection, where a plain inequality would yield NULL and let the id through.
    auto taken = conn.query_scalar<bool>("SELECT EXISTS(SELECT 1 FROM mcp_servers WHERE id=?1 AND plugin_slug IS NOT ?2)",
                                         {config.id, slug});
    if (!taken) return fail(std::move(taken.error()));
    if (*taken) return fail(AppError::conflict(std::string(kServerIdTaken) + config.id));
  }
  return {};
}

Status first_game_using_adapter(db::Connection& conn, std::string_view slug) {
  auto name = conn.query_optional("SELECT name FROM games WHERE adapter_slug=?1 ORDER BY name,id LIMIT 1", {slug},
                                  [](const db::Row& r) { return r.get<std::optional<std::string>>(0); });
  if (!name) return fail(std::move(name.error()));
  if (!*name || !**name) return {};
  return fail(AppError::conflict("「" + ***name + std::string(kGameStillBound)));
}

Result<CatalogUpdateStep> update_catalog_plugin_step(db::Connection& conn, std::string_view transaction_id) {
  struct Row {
    std::string slug;
    std::string package_json;
  };
  auto row = conn.query_one("SELECT slug,package_json FROM plugin_deployments WHERE transaction_id=?1", {transaction_id},
                            [](const db::Row& r) -> Result<Row> {
                              auto slug = r.get<std::string>(0);
                              auto text = r.get<std::string>(1);
                              if (!slug) return fail(std::move(slug.error()));
                              if (!text) return fail(std::move(text.error()));
                              return Row{std::move(*slug), std::move(*text)};
                            });
  if (!row) return fail(std::move(row.error()));
  auto record = records::read_deployment_record(row->package_json);
  if (!record) return fail(std::move(record.error()));
  // The stored JSON is checked as well as parsed: a record of another schema version, or one
  // carrying a registration, cannot drive a catalog update.
  if (record->schema_version != records::kDeploymentRecordVersion || record->registration) {
    return fail(AppError::invalid(std::string(kBadUpdateRecord)));
  }
  // An update has to know the deployment it replaces, so a previous package without a deployment
  // id is refused just like a missing one.
  if (!record->previous || !record->previous->deployment_id) {
    return fail(AppError::invalid(std::string(kUpdateWithoutPrevious)));
  }
  return CatalogUpdateStep{std::move(row->slug), std::move(*record)};
}

Result<std::vector<InstalledCatalogPlugin>> query_catalog_plugin_transaction(db::Connection& conn,
                                                                             const std::optional<std::string>& slug) {
  // An absent slug binds NULL, which makes the slug filter true for each row. The subquery picks
  // the highest generation among committed deployments, so with generation 3 committed and 4
  // rolled back, 3 is joined; a slug with no committed deployment drops out. Rows of the catalog
  // install kind are listed even without a recorded plugin_id.
  return conn.query_all(
      kInstalledCatalogSql, {slug, transaction::kKindCatalogPluginInstall},
      [](const db::Row& r) -> Result<InstalledCatalogPlugin> {
        InstalledCatalogPlugin row;
        for (auto [index, out] : {std::pair{0, &row.slug}, std::pair{1, &row.version}, std::pair{2, &row.transaction_id}}) {
          auto value = r.get<std::string>(index);
          if (!value) return fail(std::move(value.error()));
          *out = std::move(*value);
        }
        auto plugin_id = r.get<std::optional<std::string>>(3);
        if (!plugin_id) return fail(std::move(plugin_id.error()));
        row.plugin_id = std::move(*plugin_id);
        return row;
      });
}

// The error of the apply is still returned after the row is marked, so callers see why it failed;
// if the marking fails too, that error is returned instead.
Status fail_approved_transaction(const transaction::TransactionContext& ctx, std::string_view transaction_id) {
  auto applied = transaction::apply_approved_transaction(ctx, transaction_id, true);
  if (applied) return {};
  // An apply the program's end stopped records nothing more, as a kill there would not.
  if (util::program_stopping()) return fail(std::move(applied.error()));
  auto locked = ctx.db.lock();
  // The status condition spares a row that has already moved on from approved, so a state recorded
  // during the apply is not overwritten by failed.
  auto marked = locked->execute(
      "UPDATE file_transactions SET status='failed',error=?2,finished_at=?3 WHERE id=?1 AND status='approved'",
      {transaction_id, applied.error().display(), util::now_timestamp()});
  if (!marked) return fail(std::move(marked.error()));
  return fail(std::move(applied.error()));
}

Status verify_plugin_removal_move(db::Connection& conn, const storage_location::ManagedRoots& roots,
                                  std::string_view transaction_id, const fs::path& package_dir,
                                  const records::DeploymentRecord& record) {
  auto text = conn.query_scalar<std::string>("SELECT plan_json FROM file_transactions WHERE id=?1", {transaction_id});
  if (!text) return fail(std::move(text.error()));
  auto plan = records::read_file_plan(*text);
  if (!plan) return fail(std::move(plan.error()));
  if (plan->entries.size() != 1) return fail(AppError::invalid(std::string(kRemovalNotOneMove)));
  const auto& entry = plan->entries.front();
  const auto* move = std::get_if<records::MoveOp>(&entry.operation);
  if (!move) return fail(AppError::invalid(std::string(kRemovalNotAMove)));
  const fs::path destination(move->dst);
  // The destination must sit directly in the removed folder: backups/removed-plugins/x passes,
  // backups/removed-plugins/a/x does not, because its parent is a. The entry must also carry no
  // before state.
  if (!paths::path_components_equal(fs::path(move->src), package_dir) || entry.before ||
      !paths::path_components_equal(destination.parent_path(), removed_plugins_dir(roots))) {
    return fail(AppError::conflict(std::string(kRemovalMismatch)));
  }
  // The digests are taken from the folder at its new place, which shows that the files arrived
  // unaltered; a failed read counts as a mismatch.
  auto moved = read_package_contents(roots, destination, std::nullopt, std::nullopt);
  if (!moved || moved->hashes != record.content.hashes) return fail(AppError::conflict(std::string(kRemovalMismatch)));
  return {};
}

}  // namespace vlm::adapter_packages
