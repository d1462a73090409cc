// The small steps shared by the adapter-package transactions (catalog install, catalog update and
// removal) and their engine hooks: whether a deployment is still active, whether the MCP ids a
// package declares are free, the first game bound to a slug, an update's stored record, the list
// of packages installed from the catalog, the apply-or-mark-failed of an approved plug-in
// transaction, and the proof that a removal moved exactly the package folder. Each says which
// lock it takes; those that take a connection run on the caller's.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/app_error.hpp"
#include "files/transaction/context.hpp"
#include "records/adapter.hpp"
#include "records/deployment.hpp"
#include "storage/db/connection.hpp"
#include "storage/location/managed_roots.hpp"

namespace vlm::adapter_packages {

inline constexpr std::string_view kRemovedPluginsFolder = "removed-plugins";

// One package installed from the catalog: its slug and version, the transaction of its latest
// committed deployment and the catalog plug-in id recorded for that transaction, if any.
struct InstalledCatalogPlugin {
  std::string slug;
  std::string version;
  std::string transaction_id;
  std::optional<std::string> plugin_id;

  bool operator==(const InstalledCatalogPlugin&) const = default;
};

// The slug and stored record of a catalog update transaction.
struct CatalogUpdateStep {
  std::string slug;
  records::DeploymentRecord record;
};

// backups/removed-plugins under the data root.
std::filesystem::path removed_plugins_dir(const storage_location::ManagedRoots& roots);

// Conflict "所选部署属于已移除的版本；请重新安装或重新预览草稿" when the transaction has a
// deployment row that a done removal retired. Takes the database lock.
Status check_deployment_still_active(const transaction::TransactionContext& ctx, std::string_view transaction_id);

// Every MCP server the adapter declares must be free or already this slug's: ids follow the slug
// rules and occur once (Invalid "适配包内的工具标识重复：{id}"), and no other connection holds the
// derived record id (Conflict "MCP 工具标识已被其他连接占用，请先解决冲突：{id}").
Status check_mcp_server_id_free(db::Connection& conn, std::string_view slug, const records::GameAdapter& adapter);

// Conflict naming the first game (by name, then id) still bound to the slug.
Status first_game_using_adapter(db::Connection& conn, std::string_view slug);

// The slug and record of a catalog update: version 1, no registration (Invalid
// "云适配包更新记录无效"), and a previous package with its deployment id (Invalid
// "云适配包更新缺少旧版部署记录").
Result<CatalogUpdateStep> update_catalog_plugin_step(db::Connection& conn, std::string_view transaction_id);

// The installed catalog packages, of one slug or all, in slug order.
Result<std::vector<InstalledCatalogPlugin>> query_catalog_plugin_transaction(db::Connection& conn,
                                                                             const std::optional<std::string>& slug);

// Applies an approved plug-in transaction now (the caller holds the file-transaction lock); when
// the apply fails the row, if still approved, is stored "failed" with the error's text, unless the
// program's end stopped it.
Status fail_approved_transaction(const transaction::TransactionContext& ctx, std::string_view transaction_id);

// The committed removal's plan moved exactly `package_dir` into a new folder of
// backups/removed-plugins holding the package of `record`. The caller holds the database lock.
Status verify_plugin_removal_move(db::Connection& conn, const storage_location::ManagedRoots& roots,
                                  std::string_view transaction_id, const std::filesystem::path& package_dir,
                                  const records::DeploymentRecord& record);

}  // namespace vlm::adapter_packages
