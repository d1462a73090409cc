// Removing an installed adapter package so that it can be undone: one file transaction of kind
// "plugin_remove" moves the whole package folder into backups/removed-plugins, and its removal
// record keeps the package texts and switches of the moment. The registry rows go when the move
// commits (the state hook of the plug-in transactions); a rollback from the transaction history
// brings folder and rows back.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error/app_error.hpp"
#include "files/transaction/context.hpp"
#include "records/file_plan.hpp"
#include "storage/db/connection.hpp"

namespace vlm::adapter_packages {

// Invalid "适配包登记不存在".
AppError plugin_registration_missing_error();

// In one database transaction on the caller's connection (whose lock it holds): the planned
// "plugin_remove" transaction, its plugin_removals row (with the slug's newest deployment) and the
// approval.
Status record_plugin_removal(db::Connection& conn, const records::FilePlan& plan, std::string_view slug,
                             std::string_view record_json, std::string_view package_updated_at);

// The body of remove_installed_plugin: holds the workflow lock and the file-transaction lock to
// the end, checks the package, records the removal and applies it at once. The transaction id.
Result<std::string> plan_plugin_removal(const transaction::TransactionContext& ctx, std::string_view slug);

}  // namespace vlm::adapter_packages
