// How the file-transaction engine keeps the installed registry in step with the adapter-package
// transactions (catalog install, catalog update, removal): a check before every apply, a check
// before a committed transaction is rolled back, and a state hook inside the database
// transaction that records "committed" or "rolled_back". The files are the engine's; the plugins,
// skills, MCP server and removal rows, and a catalog game registration, are kept here.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error/app_error.hpp"
#include "files/transaction/context.hpp"
#include "records/file_plan.hpp"
#include "storage/db/connection.hpp"
#include "storage/location/managed_roots.hpp"

namespace vlm::adapter_packages {

// Before any transaction journals or touches a file: its deployment must still be active, and a
// draft it copies from must not have been deleted. Takes the database lock per query.
Status check_plugin_transaction_before_apply(const transaction::TransactionContext& ctx, std::string_view transaction_id,
                                             const records::FilePlan& plan);

// Before a committed transaction is rolled back, by kind: a catalog install with no game bound,
// a removal not overtaken by a later install or removal, an update that is still the package's
// newest and unchanged. Takes the database lock for its queries.
Status finish_catalog_plugin_transaction(const transaction::TransactionContext& ctx, std::string_view transaction_id,
                                         std::string_view kind);

// Inside the engine's database transaction that set `status` ("committed" or "rolled_back") for
// a plug-in kind: registers, unregisters or re-points the package. Answers the slug whose rows it
// changed (none for another kind, or an update rollback that finds nothing to do).
Result<std::optional<std::string>> deploy_catalog_plugin(const storage_location::ManagedRoots& roots, db::Connection& conn,
                                                         std::string_view transaction_id, std::string_view kind,
                                                         std::string_view status,
                                                         const std::optional<std::string>& finished_at);

// Adds the three to the engine's hooks; the state hook's slug goes to the plug-in change listener.
void register_plugin_transaction_hooks(transaction::TransactionHooks& hooks, const storage_location::ManagedRoots& roots);

}  // namespace vlm::adapter_packages
