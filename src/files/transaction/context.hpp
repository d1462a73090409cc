// What every file-transaction operation receives: the shared manager.db handle, the data-root
// paths, the registry of hooks that other subsystems fill, and whether the local user or the
// desktop agent acts (`desktop`). Copies share the database and the hooks. Pure.
#pragma once

#include <memory>
#include <string_view>

#include "files/transaction/hooks.hpp"
#include "storage/db/manager_db.hpp"
#include "storage/location/managed_roots.hpp"

namespace vlm::transaction {

// Transaction statuses.
inline constexpr std::string_view kPlanned = "planned";
inline constexpr std::string_view kApproved = "approved";
inline constexpr std::string_view kFailed = "failed";
inline constexpr std::string_view kApplying = "applying";
inline constexpr std::string_view kCommitted = "committed";
inline constexpr std::string_view kRollingBack = "rolling_back";
inline constexpr std::string_view kRolledBack = "rolled_back";
inline constexpr std::string_view kRecoveryFailed = "recovery_failed";

// Transaction kinds the engine treats specially.
inline constexpr std::string_view kKindFiles = "files";
inline constexpr std::string_view kKindLocalAgentFiles = "local_agent_files";
inline constexpr std::string_view kKindInternal = "internal";
inline constexpr std::string_view kKindLibraryInstall = "library_install";
inline constexpr std::string_view kKindPluginRemove = "plugin_remove";
inline constexpr std::string_view kKindCatalogPluginInstall = "catalog_plugin_install";
inline constexpr std::string_view kKindCatalogPluginUpdate = "catalog_plugin_update";

// The three adapter-package kinds, applied only by their dedicated desktop operation.
bool is_catalog_plugin_kind(std::string_view kind);

struct TransactionContext {
  db::ManagerDb db;
  // The canonical data root; `app_folder` is the protected credential area when it lies apart.
  storage_location::ManagedRoots paths;
  std::shared_ptr<TransactionHooks> hooks;
  bool desktop = false;

  TransactionContext with_desktop(bool flag) const {
    TransactionContext copy = *this;
    copy.desktop = flag;
    return copy;
  }
};

// The context built at start-up around the opened manager.db: no hooks yet, desktop clear.
TransactionContext wrap_db_state(db::ManagerDb db, storage_location::ManagedRoots paths);

}  // namespace vlm::transaction
