// The running program's central state, built once at start-up after the data root is settled:
// the log writer, manager.db opened and migrated, the managed roots and what the start-up
// reconciliation found. Registered as managed state; commands copy it (its parts are shared
// handles) and never replace it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error/app_error.hpp"
#include "core/logging/logging.hpp"
#include "files/transaction/context.hpp"
#include "mods/install_dependencies/registry.hpp"
#include "mods/organizer/wake.hpp"
#include "storage/db/manager_db.hpp"
#include "storage/location/managed_roots.hpp"
#include "web/sources/dependency_graph.hpp"

namespace vlm::download_tasks {
class DownloadTaskRegistry;
class DownloadLibrary;
}

namespace vlm::app {

inline constexpr std::string_view kAppLogTarget = "velmora_lib::app";

struct AppState {
  // Keeps the log writer alive for the whole run; null when this run did not install the logger.
  std::shared_ptr<logging::LogGuard> log_guard;
  // The file transactions start-up rolled back, newest first; empty when recovery failed.
  std::vector<std::string> recovered_transactions;
  // The display text of a failed start-up recovery.
  std::optional<std::string> recovery_error;
  db::ManagerDb db;
  storage_location::ManagedRoots roots;
  // What installs, the library, plug-ins and archives register to take part in file transactions.
  std::shared_ptr<transaction::TransactionHooks> transaction_hooks = std::make_shared<transaction::TransactionHooks>();
  // The downloads that run now, by task id; shared by every copy of the state.
  std::shared_ptr<download_tasks::DownloadTaskRegistry> download_tasks;
  // The dependency checks and graph reviews that run now, cancellable by their operation ids.
  std::shared_ptr<install_dependencies::DependencyCheckRegistry> dependency_checks =
      install_dependencies::DependencyCheckRegistry::create();
  // How a Modrinth dependency graph is resolved (the command, the agent's tool and the install
  // review call through it); the real walk unless a test puts another in its place.
  sources::ModrinthGraphResolver modrinth_graph = sources::modrinth_graph_resolver();
  // Where finished downloads are filed: the Mods library (a managed DownloadLibraryState, when
  // one is registered, takes its place).
  std::shared_ptr<download_tasks::DownloadLibrary> download_library;
  // Wakes the mod organiser: a committed install, saved settings and the organise skill's switch
  // may have made work for it.
  std::shared_ptr<mod_organizer::OrganizerWake> organizer_wake = std::make_shared<mod_organizer::OrganizerWake>();
};

// The log writer as a managed value of its own, registered before the values that log on their
// way out: the state is released last registered first, so the writer ends after them.
struct LogWriterState {
  std::shared_ptr<logging::LogGuard> guard;
};

// The file-transaction context over the state's database, data root and hooks, desktop clear.
transaction::TransactionContext transaction_context(const AppState& state);

// Settles the adapter-package deployments under the plug-in locks (their report dropped): what a
// game's adapter binding runs first, from the desktop command and the agent's tool alike.
std::function<Status()> plugin_lock_runner(const transaction::TransactionContext& ctx);

// Starts the log in the data root's "logs", opens manager.db there (schema, migrations and the
// move of the older organiser-locale row) and runs the start-up reconciliations of the
// subsystems that exist. Touches the disk; runs on the main thread before any command.
Result<AppState> build_app_state(const storage_location::ManagedRoots& roots);

}  // namespace vlm::app
