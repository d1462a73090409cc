#include "app/setup.hpp"

#include <functional>
#include <vector>

#include "agent/catalog_tools/catalog_tools.hpp"
#include "agent/diagnostic_tools/diagnostic_tools.hpp"
#include "agent/events/agent_event.hpp"
#include "agent/game_tools/game_tools.hpp"
#include "agent/host_tools/host_tools.hpp"
#include "agent/install_tools/install_tools.hpp"
#include "agent/plugin_tools/plugin_tools.hpp"
#include "agent/publication_tool/publication_tool.hpp"
#include "agent/received_download/received_download.hpp"
#include "agent/runtime/runtime.hpp"
#include "agent/runtime/turn_loop.hpp"
#include "agent/source_tools/source_tools.hpp"
#include "agent/tools/registry.hpp"
#include "agent/web_tools/web_download_tool.hpp"
#include "agent/web_tools/web_search_tool.hpp"
#include "app/agent_notifications.hpp"
#include "app/analytics.hpp"
#include "app/app_gate.hpp"
#include "app/app_state.hpp"
#include "app/app_updater.hpp"
#include "app/async_runtime.hpp"
#include "app/catalog_updates.hpp"
#include "app/organizer_task.hpp"
#include "app/readable_paths.hpp"
#include "app/runtime_services.hpp"
#include "app/skill_checks.hpp"
#include "app/test_tools.hpp"
#include "app/usage_events.hpp"
#include "files/archive/seven_zip.hpp"
#include "mcp/local_server/server.hpp"
#include "mcp/local_server/desktop_agent.hpp"
#include "mcp/connections/connect.hpp"
#include "mcp/connections/server_commands.hpp"
#include "mcp/manager_publication_remote/remote_session.hpp"
#include "storage/credentials/secret_refs.hpp"
#include "model/catalog/context_cache.hpp"
#include "mods/library/download_ingest.hpp"
#include "shell/shell_open.hpp"
#include "storage/credentials/credential_store.hpp"
#include "storage/credentials/secret_refs.hpp"
#include "storage/location/managed_roots.hpp"
#include "storage/location/resolve.hpp"
#include "storage/location/storage_location.hpp"
#include "web/search/script_runtime.hpp"
#include "web/search/search.hpp"

namespace vlm::app {
namespace {

// Registering a type twice is a fault of assembly, not something a user can cause.
template <typename T>
Status register_state(shell::App& app, T value, std::string_view name) {
  if (!app.state().manage(std::move(value))) {
    return fail(AppError::other("managed state " + std::string(name) + " registered twice"));
  }
  return {};
}

// Agent events reach every page as "agent://<kind>"; a page that cannot be reached finds the
// stored event on its next replay. The few that need the user raise a native notification too.
std::shared_ptr<const agent::EventSink> page_event_sink(const AppGate& gate) {
  return std::make_shared<const agent::EventSink>([gate](const agent::AgentEvent& event) {
    gate.with([&](shell::App& app) {
      notify_agent_event(app, event);
      app.emit(std::string(agent::kEventNamePrefix) + event.kind, agent::agent_event_json(event));
    });
  });
}

// The Mods library that receives finished downloads: the one registered as managed state (tests
// put theirs there), else the application state's.
std::shared_ptr<download_tasks::DownloadLibrary> finished_download_library(shell::App& app) {
  if (const auto* registered = app.try_state<download_tasks::DownloadLibraryState>()) return registered->library;
  if (const auto* state = app.try_state<AppState>()) return state->download_library;
  return nullptr;
}

// The Mods library for work that may outlive the application's release: none once it is gone.
std::function<std::shared_ptr<download_tasks::DownloadLibrary>()> finished_download_library_of(const AppGate& gate) {
  return [gate] {
    std::shared_ptr<download_tasks::DownloadLibrary> library;
    gate.with([&](shell::App& app) { library = finished_download_library(app); });
    return library;
  };
}

}  // namespace

void spawn_mcp_restore(shell::App& app, std::shared_ptr<local_mcp::LocalMcpServer> local_server) {
  const auto* commands = app.try_state<CommandRuntime>();
  const auto* connections = app.try_state<mcp::McpConnections>();
  if (commands == nullptr || !commands->runtime || connections == nullptr) return;
  // The application outlives the runtime that runs the restore; both steps block, so they run on
  // the blocking pool.
  commands->runtime->spawn_blocking([&app, connections = *connections, local_server = std::move(local_server)] {
    const auto progress = [&app] { app.emit(std::string(kMcpRestoreProgressEvent), "null"); };
    if (local_server) local_mcp::run_mcp_startup_restore(*local_server, progress);
    mcp::restore_mcp_connections(connections, progress);
  });
}

Status setup_app(shell::App& app) {
  // The resource folder (on Linux the folder of the installed executable) is where the program's
  // own 7-Zip lives, in "seven-zip"; the archive layer keeps it once for the whole process. The
  // MCP runtime handle takes it too when that subsystem arrives.
  archive::set_resource_folder(app.resource_dir());
  const std::filesystem::path app_folder = app.app_data_dir();

  auto location = storage_location::open_storage_location_db(app_folder);
  if (!location) return fail(std::move(location.error()));
  // From here on the canonical form of the fixed application folder.
  const std::filesystem::path& canonical_app_folder = location->default_root();

  auto credentials = credentials::credential_store_open(canonical_app_folder);
  if (!credentials) return fail(std::move(credentials.error()));
  const std::shared_ptr<credentials::SecretBackend> secrets = *credentials;

  auto data_root = storage_location::resolve_data_root(*location);
  if (!data_root) return fail(std::move(data_root.error()));

  auto roots = storage_location::manager_root_paths(*data_root);
  if (!roots) return fail(std::move(roots.error()));
  *roots = storage_location::with_app_folder(std::move(*roots), canonical_app_folder);

  auto state = build_app_state(*roots);
  if (!state) return fail(std::move(state.error()));

  // The log writer is the first value of the program's own and goes last, after everything that
  // still logs on its way out.
  if (auto ok = register_state(app, LogWriterState{state->log_guard}, "LogWriterState"); !ok) return ok;
  // What may outlive the release reaches the application through the gate, which closes once
  // every later value is gone.
  const AppGate gate(app);
  if (auto ok = register_state(app, AppGateCloser(gate), "AppGateCloser"); !ok) return ok;
  if (auto ok = register_state(app, *location, "StorageLocation"); !ok) return ok;

  // The public web search runs the browser search script of the runtime installed beside the
  // executable; the identity search tool and the page's search share it.
  std::filesystem::path script_runtime_folder = app.resource_dir() / web_search::kScriptRuntimeFolderName;
#ifdef VLM_TEST_BUILD
  if (auto folder = test_script_runtime_folder()) script_runtime_folder = std::move(*folder);
#endif
  const auto script_runtime = std::make_shared<const web_search::McpRuntime>(script_runtime_folder);
  const web_search::WebSearchService web_search_service{
      std::make_shared<web_search::SearchWebRunner>(web_search::browser_search_runner(script_runtime))};

  // The stored skills are judged by the plug-in workflows and the standalone skill deployments;
  // every apply and rollback command ends by bringing the plug-in registry and the skills back in
  // line with what it changed, after the state's own step (the agent's drafts).
  // The hooks hold the step, so the step makes its checks from the context it is handed rather
  // than holding a context of its own: that would hold the hooks, and nothing would ever let go.
  const auto skill_checks = make_stored_skill_checks(transaction_context(*state));
  state->transaction_hooks->add_after_command(
      "skills", [data_root = state->roots.data_root](const transaction::TransactionContext& ctx) {
        return reconcile_skills_after_command(
            agent::SkillServices{ctx.db, data_root, make_stored_skill_checks(ctx.with_desktop(false))});
      });

  // The agent runtime closes what an earlier run left open before any command can reach it.
  auto runtime = agent::create_agent_runtime(agent::RuntimeInputs{
      .db = state->db,
      .credentials = std::move(*credentials),
      .sink = page_event_sink(gate),
      .turn_loop = agent::agent_turn_loop,
      .tool_services = {.managed_paths = readable_path_resolver(*state), .any_local_path = agent_read_path_resolver(*state)},
      .data_root = state->roots.data_root,
      .skill_checks = skill_checks,
      .context_window = agent::fetch_model_metadata});
  if (!runtime) return fail(std::move(runtime.error()));
  // The registrars of the twelve tool groups, one row each, in the registry's order. The first
  // refusal ends the setup.
  const std::vector<std::function<Status(agent::ToolRegistry&)>> registrars = {
      // 1: host tools
      [&](agent::ToolRegistry& registry) {
        return agent::register_agent_tools(registry, agent::make_host_tools({.transactions = transaction_context(*state),
                                                                             .skill_checks = runtime->skills.checks}));
      },
      // 2: source tools
      [&](agent::ToolRegistry& registry) {
        return agent::register_source_tools(registry, {.db = state->db,
                                                       .roots = state->roots,
                                                       .secrets = secrets,
                                                       .resolutions = runtime->resolutions,
                                                       .library = finished_download_library_of(gate)});
      },
      // 3: web search, over the installed script runtime
      [&](agent::ToolRegistry& registry) { return agent::register_web_search_tool(registry, script_runtime); },
      // 4: direct-link web download
      [&](agent::ToolRegistry& registry) {
        return agent::register_web_download_tool(
            registry, {.db = state->db, .roots = state->roots, .library = finished_download_library_of(gate)});
      },
      // 5: game identity tools, over the installed script runtime
      [&](agent::ToolRegistry& registry) {
        return agent::register_agent_tools(
            registry, agent::make_identity_tools(
                          {.db = state->db, .roots = state->roots, .credentials = secrets, .web = web_search_service}));
      },
      // 6: install tools
      [&](agent::ToolRegistry& registry) {
        return agent::register_install_tools(registry, {.transactions = transaction_context(*state)});
      },
      // 7: received downloads
      [&](agent::ToolRegistry& registry) {
        return agent::register_received_download_tools(registry, {.db = state->db, .roots = state->roots});
      },
      // 8: diagnostic tools
      [&](agent::ToolRegistry& registry) {
        return agent::register_agent_tools(registry, agent::make_diagnostic_tools(state->db));
      },
      // 9: adapter-package tools
      [&](agent::ToolRegistry& registry) {
        return agent::register_plugin_tools(registry, {.transactions = transaction_context(*state)});
      },
      // 10: catalog tools, over one catalog client
      [&](agent::ToolRegistry& registry) {
        return agent::register_catalog_tools(registry, {.transactions = transaction_context(*state)});
      },
      // 11: game library tools and set_game_adapter
      [&](agent::ToolRegistry& registry) {
        return agent::register_agent_tools(
            registry,
            agent::make_game_tools({.db = state->db,
                                    .roots = state->roots,
                                    .open =
                                        [gate](std::string_view uri) {
                                          Status opened = fail(AppError::cancelled());
                                          gate.with([&](shell::App& app) { opened = shell::shell_open(app, uri); });
                                          return opened;
                                        },
                                    .run_under_plugin_locks = plugin_lock_runner(transaction_context(*state))}));
      },
      // 12: publish_plugin, over the same context the manager publication commands use
      [&](agent::ToolRegistry& registry) {
        return agent::register_publication_tool(
            registry, {.tx = transaction_context(*state),
                       .credentials = secrets,
                       .connect_remote = manager_publication::platform_manager_remote_connector()});
      },
  };
  for (const auto& registrar : registrars) {
    if (auto ok = registrar(*runtime->tool_registry); !ok) return ok;
  }
#ifdef VLM_TEST_BUILD
  if (auto ok = register_test_tools(*runtime->tool_registry); !ok) return ok;
  apply_test_model_catalog();
  apply_test_manager_catalog();
  apply_test_dialog_answers();
  apply_test_restart();
  apply_test_new_file_hold();
#endif
  // The live MCP connections register their bridged tools in the agent's registry.
  auto mcp_secrets = std::make_shared<const credentials::SecretService>(state->db, secrets);
  mcp::McpConnections mcp_connections{
      .tools = runtime->tool_registry,
      .secrets = mcp_secrets,
      .runtime = script_runtime,
      .context = {state->db, mcp_secrets.get(), script_runtime.get(), {}},
      .platform_downloads = mcp::PlatformDownloadServices{
          .db = state->db, .roots = state->roots, .library = finished_download_library_of(gate)}};
  // The local MCP server offers the same registry's exported tools to outside hosts.
  // Its calls run as turns of the same agent: the desktop sees them and answers their approvals.
  // The agent itself reaches them through the server's own connection in the same table.
  const auto local_mcp_server = local_mcp::LocalMcpServer::create(
      state->db, credentials::SecretService(state->db, secrets),
      std::make_shared<const local_mcp::DesktopAgent>(local_mcp::DesktopAgent{.registry = runtime->tool_registry,
                                                                              .approvals = runtime->approval_waiters,
                                                                              .events = runtime->event_emitter,
                                                                              .services = runtime->tool_services}),
      std::make_shared<const mcp::McpConnections>(mcp_connections));
  if (auto ok = register_state(app, std::move(*runtime), "AgentRuntime"); !ok) return ok;
  if (auto ok = register_state(app, std::move(mcp_connections), "McpConnections"); !ok) return ok;

  if (auto ok = register_state(app, web_search_service, "WebSearchService"); !ok) return ok;

  if (auto ok = register_state(app, local_mcp_server, "LocalMcpServer"); !ok) return ok;

  // The plug-in MCP change handler: after a committed transaction changed a plug-in's servers, their
  // live connections close and the page reloads its MCP lists.
  // The connections are watched, not held: they lead to the tools, which hold the hooks.
  state->transaction_hooks->set_plugin_change_listener(
      [gate, watched = app.state().watch<mcp::McpConnections>()](const std::string& slug) {
        const auto connections = watched.lock();
        if (!connections) return;  // the program is ending
        mcp::close_plugin_mcp_connections(*connections, slug);
        gate.with([](shell::App& app) { app.emit(std::string(kMcpRestoreProgressEvent), "null"); });
      });

  // The plug-ins installed from the maker platform's catalog follow its newer releases, once per
  // run and only on a database that start-up recovered.
  if (!state->recovery_error) {
    if (const auto* commands = app.try_state<CommandRuntime>(); commands != nullptr && commands->runtime) {
      spawn_catalog_update_check(*state, app, *commands->runtime);
    }
  }

  // The mod organiser works only on a database that start-up recovered, and runs on the command
  // runtime when the program has one.
  if (!state->recovery_error) {
    if (const auto* commands = app.try_state<CommandRuntime>(); commands != nullptr && commands->runtime) {
      if (auto ok = register_state(app, spawn_mod_organizer(*commands->runtime, *state, secrets, app), "OrganizerStop");
          !ok) {
        return ok;
      }
    }
  }

  // Finished downloads are handed to the Mods library.
  state->download_library = std::make_shared<mod_library::ModLibraryDownloads>(
      mod_library::LibraryContext{state->db, state->roots});

  if (auto ok = register_state(app, std::move(*state), "AppState"); !ok) return ok;

  // The MCP start-up task, on every start: the local server first, then the stored connections.
  spawn_mcp_restore(app, local_mcp_server);
  // Analytics ("app_started"); while it runs, the commands' and the transactions' usage events go
  // to its queue.
  start_analytics(app.context().config.version);
  if (analytics_running()) {
    auto offer = std::make_shared<std::function<void(std::string_view)>>(track_analytics_event);
    if (auto ok = register_state(app, UsageEventQueue{std::move(offer)}, "UsageEventQueue"); !ok) return ok;
    app.try_state<AppState>()->transaction_hooks->set_usage_event_sink(track_analytics_event);
  }
  // Last, the updater and its first check.
  register_updater(app);
  return {};
}

}  // namespace vlm::app
