// Installing adapter packages from the maker platform's catalog: a release's two texts are checked,
// staged in staging/plugin-catalog/release-<16 letters and digits>, copied into the package folder
// by a two-entry file transaction that is recorded with its catalog origin and deployment, approved
// and applied at once (choosing the release was the user's consent). The staging folder is removed
// on every way out. The registry follows through the state hook of the plug-in transactions.
#pragma once

#include <filesystem>
#include <optional>

#include "core/error/app_error.hpp"
#include "files/transaction/context.hpp"
#include "games/registry/game_record.hpp"
#include "records/deployment.hpp"
#include "records/discovery.hpp"

namespace vlm::adapter_packages {

// The common core of a catalog install (no `previous`, kind "catalog_plugin_install") and a
// catalog update (`previous` given, kind "catalog_plugin_update"). The caller holds the workflow
// lock and the file-transaction lock; the database lock is taken per step.
Status execute_catalog_release(const transaction::TransactionContext& ctx, const records::CatalogReleasePackage& release,
                               const std::filesystem::path& install_dir,
                               const std::optional<records::CatalogGameRegistration>& registration,
                               const std::optional<records::PreviousPackage>& previous);

// A fresh install of the release: the slug free to take, nothing installed under it yet and its
// folder missing or empty. The caller holds the two locks and ran the reconciliation.
Status install_catalog_release(const transaction::TransactionContext& ctx, const records::CatalogReleasePackage& release,
                               const std::optional<records::CatalogGameRegistration>& registration);

// Registers a scanned game folder bound to the release's adapter: installs the release together
// with the game, or, when exactly that release is installed and enabled, registers the game against
// it. Takes the workflow lock and the file-transaction lock itself. The registered game.
Result<games::GameRecord> register_game_with_catalog_adapter(const transaction::TransactionContext& ctx,
                                                             const records::CatalogReleasePackage& release,
                                                             const records::CatalogGameRegistration& registration);

}  // namespace vlm::adapter_packages
