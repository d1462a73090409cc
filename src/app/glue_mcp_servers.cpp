// Glue of the nine commands of the settings page's outside MCP servers.
#include <nlohmann/json.hpp>

#include "app/app_state.hpp"
#include "app/async_runtime.hpp"
#include "app/command_glue.hpp"
#include "core/json/record.hpp"
#include "games/adapter_packages/reconcile.hpp"
#include "mcp/connections/server_commands.hpp"
#include "storage/mcp_servers/record_ops.hpp"
#include "storage/mcp_servers/registry.hpp"

namespace vlm::app::glue {
namespace {

using Connections = mcp::McpConnections;

std::expected<records::ServerConfig, json::ReadError> read_server_config(const nlohmann::json& value) {
  return json::from_value<records::ServerConfig>(value);
}

template <typename T>
Result<std::string> as_json(Result<T> value) {
  if (!value) return fail(std::move(value.error()));
  return json::write(*value);
}

}  // namespace

void mcp_list(CommandCall& call) {
  auto mcp = call.state<Connections>("state");
  if (!mcp) return call.refuse(mcp.error());
  run_blocking(call, [mcp = *mcp]() {
    auto guard = mcp.db().lock();
    return as_json(mcp_servers::list_mcp_servers(guard.conn()));
  });
}

void mcp_credential_status(CommandCall& call) {
  auto mcp = call.state<Connections>("state");
  if (!mcp) return call.refuse(mcp.error());
  auto id = call.arg<std::string>("id");
  if (!id) return call.refuse(id.error());
  run_blocking(call, [mcp = *mcp, id = *id]() -> Result<std::string> {
    if (auto ok = mcp::refuse_local_server_id(id); !ok) return fail(std::move(ok.error()));
    return as_json(mcp_servers::read_mcp_credential_status(mcp.db(), *mcp.secrets, id));
  });
}

void mcp_create(CommandCall& call) {
  auto mcp = call.state<Connections>("state");
  if (!mcp) return call.refuse(mcp.error());
  auto config = call.record_arg<records::ServerConfig>("config", read_server_config);
  if (!config) return call.refuse(config.error());
  run_blocking(call, [mcp = *mcp, config = *config]() -> Status {
    if (auto ok = mcp::refuse_local_server_id(config.id); !ok) return ok;
    // Stored as the user's own row whatever `builtin` says; nothing is connected.
    auto guard = mcp.db().lock();
    return mcp_servers::save_mcp_server_record(guard.conn(), config, false);
  });
}

void mcp_update(CommandCall& call) {
  auto mcp = call.state<Connections>("state");
  if (!mcp) return call.refuse(mcp.error());
  auto config = call.record_arg<records::ServerConfig>("config", read_server_config);
  if (!config) return call.refuse(config.error());
  run_blocking(call, [mcp = *mcp, config = *config]() { return mcp::update_mcp_server(mcp, config); });
}

void mcp_remove(CommandCall& call) {
  auto mcp = call.state<Connections>("state");
  if (!mcp) return call.refuse(mcp.error());
  auto id = call.arg<std::string>("id");
  if (!id) return call.refuse(id.error());
  run_blocking(call, [mcp = *mcp, id = *id]() { return mcp::remove_mcp_server(mcp, id); });
}

void mcp_connect(CommandCall& call) {
  auto mcp = call.state<Connections>("state");
  if (!mcp) return call.refuse(mcp.error());
  auto app_state = call.state<AppState>("appState");
  if (!app_state) return call.refuse(app_state.error());
  auto expected = call.record_arg<records::ServerConfig>("expectedConfig", read_server_config);
  if (!expected) return call.refuse(expected.error());
  auto acknowledged = call.arg<bool>("acceptsUnsandboxedStdio");
  if (!acknowledged) return call.refuse(acknowledged.error());
  // The connect waits for the server's start and listing, so it runs on the blocking pool.
  run_blocking(
      call, [mcp = *mcp, state = *app_state, expected = *expected, acknowledged = *acknowledged]() -> Result<std::string> {
        if (expected.plugin_slug) {
          // A plug-in's server connects only after the plug-in registry is brought in line with its
          // deployments.
          if (auto reconciled = adapter_packages::run_under_plugin_locks(transaction_context(state)); !reconciled) {
            return fail(std::move(reconciled.error()));
          }
        }
        return as_json(mcp::connect_user_mcp_server(mcp, expected, acknowledged));
      });
}

void mcp_disconnect(CommandCall& call) {
  auto mcp = call.state<Connections>("state");
  if (!mcp) return call.refuse(mcp.error());
  auto id = call.arg<std::string>("id");
  if (!id) return call.refuse(id.error());
  run_blocking(call, [mcp = *mcp, id = *id]() { return mcp::disconnect_user_mcp_server(mcp, id); });
}

void mcp_connections(CommandCall& call) {
  auto mcp = call.state<Connections>("state");
  if (!mcp) return call.refuse(mcp.error());
  call.answer(Result<std::string>(json::write(mcp::live_mcp_connections(*mcp))));
}

void mcp_startup_requests(CommandCall& call) {
  auto mcp = call.state<Connections>("state");
  if (!mcp) return call.refuse(mcp.error());
  run_blocking(call, [mcp = *mcp]() {
    auto guard = mcp.db().lock();
    return as_json(mcp_servers::list_startup_mcp_servers(guard.conn(), mcp::kLocalServerId));
  });
}

}  // namespace vlm::app::glue
