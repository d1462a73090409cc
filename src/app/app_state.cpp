#include "app/app_state.hpp"
#include "games/adapter_packages/draft_removal.hpp"
#include "games/adapter_packages/reconcile.hpp"
#include "games/adapter_packages/transaction_hooks.hpp"
#include "games/adapters/retire.hpp"
#include "games/plugin_publish_records/startup_marking.hpp"
#include "model/manager_publication/store.hpp"
#include "files/transaction/undo.hpp"
#include "files/transaction_archive/archive_stage.hpp"
#include "mods/install_library/pre_apply_check.hpp"
#include "mods/installs/install_status.hpp"
#include "mods/mod_installs/install_hooks.hpp"
#include "mods/organizer/jobs.hpp"
#include "skills/reconcile/reconcile.hpp"
#include "storage/app_locale/app_locale.hpp"
#include "storage/mcp_presets/seeding.hpp"
#include "storage/schema/open.hpp"
#include "web/download_tasks/download_commands.hpp"

namespace vlm::app {

transaction::TransactionContext transaction_context(const AppState& state) {
  return transaction::TransactionContext{
      .db = state.db, .paths = state.roots, .hooks = state.transaction_hooks, .desktop = false};
}

std::function<Status()> plugin_lock_runner(const transaction::TransactionContext& ctx) {
  return [ctx]() -> Status {
    auto reconciled = adapter_packages::run_under_plugin_locks(ctx);
    if (!reconciled) return fail(std::move(reconciled.error()));
    return {};
  };
}

Result<AppState> build_app_state(const storage_location::ManagedRoots& roots) {
  // The log comes first so that everything after it can be traced. A logger installed earlier in
  // this process (tests) keeps its place; this run then holds no writer guard.
  auto guard = logging::install_file_logger(roots.logs_dir());
  if (!guard) return fail(std::move(guard.error()));
  std::shared_ptr<logging::LogGuard> log_guard;
  if (guard->has_value()) log_guard = std::make_shared<logging::LogGuard>(std::move(**guard));

  auto db = schema::open_manager_db(roots.data_root / db::kManagerDbFileName);
  if (!db) return fail(std::move(db.error()));
  // The last step of every open belongs to the locale module, not to the schema migration: it runs
  // here.
  if (auto moved = app_locale::migrate_mod_organization_locale(*db); !moved) return fail(std::move(moved.error()));
  // Adapter package publications whose request was out when the program stopped become unknown.
  // A damaged row is only logged there; a database failure keeps the program from starting.
  if (auto marked = plugin_publish::mark_pending_plugin_publications_unknown(*db); !marked) {
    return fail(std::move(marked.error()));
  }
  // Manager plug-in publications likewise; a database failure keeps the program from starting.
  if (auto marked = manager_publication::mark_pending_manager_publications_unknown(*db); !marked) {
    return fail(std::move(marked.error()));
  }

  // The reconciliations of earlier runs hang here, in this order, as their subsystems arrive:
  // pending adapter and manager publications, recovery of unfinished file transactions (its
  // failure is kept as recovery_error and logged, start-up goes on), retirement of built-in
  // adapters, plug-in and skill reconciliation, install status, built-in MCP servers; a failure of
  // any other step ends the start with its error.
  AppState state{.log_guard = std::move(log_guard),
                 .recovered_transactions = {},
                 .recovery_error = std::nullopt,
                 .db = std::move(*db),
                 .roots = roots,
                 .download_tasks = std::make_shared<download_tasks::DownloadTaskRegistry>()};
  // Recovery may have to undo a compress or extract entry, whose output only the archive side
  // can describe: its part of the engine is in place before anything is recovered.
  transaction_archive::register_archive_ops(*state.transaction_hooks);
  // Every status change of a file transaction stores, in its own database transaction, the
  // derived statuses of the installs it bears on and their games' mod counts: what a page reads
  // is never older than the last change, a crash cannot leave them apart, and the cost is that of
  // the few installs concerned, however many there are. The later hooks see the new statuses.
  state.transaction_hooks->add_commit_hook(
      [](db::Connection& conn, const transaction::StatusChange& change) -> Result<transaction::CommitOutcome> {
        // Only an internal transaction (the trash's own) restores trashed files.
        const bool may_restore = change.kind == transaction::kKindInternal;
        if (auto ok = installs::refresh_transaction_installs(conn, change.transaction_id, may_restore); !ok) {
          return fail(std::move(ok.error()));
        }
        return transaction::CommitOutcome{};
      });
  // A committed install gets its organisation job, first name and tags in the commit's own
  // database transaction.
  state.transaction_hooks->add_commit_hook(mod_organizer::organization_commit_hook());
  state.transaction_hooks->set_organizer_wake([wake = state.organizer_wake] { wake->notify(); });
  // Install, uninstall and replacement transactions are proven again before they touch a file,
  // and trash moves and restores never take or put back another live install's files.
  mod_installs::register_install_hooks(*state.transaction_hooks);
  // A library install is derived again from the library, the game and its adapter just before it
  // is applied.
  install_library::register_library_install_check(*state.transaction_hooks);
  // Every apply and rollback command ends with its steps in the order they are added here and in
  // the setup: the agent's drafts, then the skills.
  // After an apply, the registry follows the packages the plan deployed, and a draft the agent
  // wrote goes to the trash once it is used up; the registered slugs name the usage event.
  state.transaction_hooks->add_after_apply(
      "agent drafts",
      [](const transaction::TransactionContext& ctx, const records::FilePlan* applied) -> Result<std::vector<std::string>> {
        if (!applied) return std::vector<std::string>{};
        return adapter_packages::reclaim_plugin_drafts_after_apply(ctx, *applied);
      });
  // Catalog installs, catalog updates and removals of adapter packages keep the registry in step
  // with their files; recovery may roll one of them back, so their hooks come first.
  adapter_packages::register_plugin_transaction_hooks(*state.transaction_hooks, state.roots);
  auto recovered = transaction::recover_pending_transactions(transaction_context(state));
  if (recovered) {
    state.recovered_transactions = std::move(*recovered);
  } else {
    state.recovery_error = recovered.error().display();
    logging::log(logging::Level::Error, kAppLogTarget, "transaction recovery requires attention",
                 {{"error", *state.recovery_error}});
  }
  // Adapter packages: the built-in rows retired, then the registry brought back in line with the
  // deployments and the package folders; either failing keeps the program from starting.
  const transaction::TransactionContext ctx = transaction_context(state);
  if (auto retired = adapters::retire_builtin_adapters(state.db, state.roots); !retired) {
    return fail(std::move(retired.error()));
  }
  auto reconciled = adapter_packages::run_under_plugin_locks(ctx);
  if (!reconciled) return fail(std::move(reconciled.error()));
  for (const auto& issue : reconciled->issues) {
    logging::log(logging::Level::Warn, kAppLogTarget, "plugin reconciliation",
                 {{"code", issue.code}, {"message", issue.message}});
  }
  // Used-up agent drafts go to the trash only while recovery left nothing that needs attention;
  // they belong to the plug-in side, which is settled before the skills are looked at.
  if (!state.recovery_error) adapter_packages::reclaim_agent_plugin_drafts(ctx, std::nullopt);
  // Then the skills follow their deployments and files; a failed run keeps the program from
  // starting, the issues of single skills are only logged.
  auto skills = skills::reconcile_skills_locked(ctx);
  if (!skills) return fail(std::move(skills.error()));
  for (const auto& issue : skills->issues) {
    logging::log(logging::Level::Warn, kAppLogTarget, "skill reconciliation",
                 {{"name", issue.name}, {"message", issue.message}});
  }
  // The stored install statuses are a cache of what the transactions say: derived again, all of
  // them, before the first command is served, whatever changed them while the program was stopped
  // (a database of an earlier release, rows written by hand). A start that cannot derive them ends
  // here rather than show stale statuses and mod counts.
  if (auto derived = installs::refresh_derived_install_status(state.db); !derived) {
    return fail(std::move(derived.error()));
  }
  // The built-in MCP servers: presets missing from the table are inserted, switched off; rows the
  // user changed stay as they are. A failure keeps the program from starting.
  if (auto seeded = mcp_presets::seed_builtin_mcp_servers(state.db); !seeded) return fail(std::move(seeded.error()));
  return state;
}

}  // namespace vlm::app
