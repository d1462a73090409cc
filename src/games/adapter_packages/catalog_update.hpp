// The automatic update of a package installed from the catalog to a newer catalog release: run
// once per start for every such package the catalog check finds behind. It goes ahead only while
// the package on disk and its registration are exactly what the catalog installed and nothing
// moved since the package was listed; a changed package is left alone. What the update keeps of
// the package it replaces: the plug-in's and the skill's switches.
#pragma once

#include "core/error/app_error.hpp"
#include "files/transaction/context.hpp"
#include "games/adapter_packages/plugin_transactions.hpp"
#include "records/deployment.hpp"

namespace vlm::adapter_packages {

// Takes the workflow lock and the file-transaction lock for the whole run. Skips with Conflict
// "适配包或来源已改变，跳过本次自动更新" or "本地适配包与原部署不一致，跳过本次自动更新";
// otherwise commits a "catalog_plugin_update" transaction (or returns its error).
Status auto_update_catalog_plugin(const transaction::TransactionContext& ctx, const InstalledCatalogPlugin& candidate,
                                  const records::CatalogReleasePackage& release);

}  // namespace vlm::adapter_packages
