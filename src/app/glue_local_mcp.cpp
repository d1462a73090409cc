// Glue of the local MCP server's three commands on the settings page.
#include <nlohmann/json.hpp>

#include "app/async_runtime.hpp"
#include "app/command_glue.hpp"
#include "mcp/local_server/server.hpp"

namespace vlm::app::glue {

namespace {
using LocalServer = std::shared_ptr<local_mcp::LocalMcpServer>;
}

// Starts, stops and reports on one shared local server. Each command copies the shared pointer
// into its lambda, so the server stays alive until the queued work has run, even if its other
// owners let go. Starting also needs a confirmation, which is only read here and is handed to the
// server with the start.
void mcp_server_start(CommandCall& call) {
  auto server = call.state<LocalServer>("server");
  if (!server) return call.refuse(server.error());
  auto confirmation = call.arg<std::string>("confirmation");
  if (!confirmation) return call.refuse(confirmation.error());
  run_blocking(call, [server = *server, confirmation = *confirmation]() -> Result<std::string> {
    auto status = server->start_command(confirmation);
    if (!status) return fail(std::move(status.error()));
    return local_mcp::local_server_status_json(*status);
  });
}

void mcp_server_stop(CommandCall& call) {
  auto server = call.state<LocalServer>("server");
  if (!server) return call.refuse(server.error());
  run_blocking(call, [server = *server]() { return server->stop_command(); });
}

void mcp_server_status(CommandCall& call) {
  auto server = call.state<LocalServer>("server");
  if (!server) return call.refuse(server.error());
  // Reading the status has no error to check, unlike a start, so the value goes straight to the
  // JSON writer. The declared return type gives the lambda the result form that the other commands
  // use.
  run_blocking(
      call, [server = *server]() -> Result<std::string> { return local_mcp::local_server_status_json(server->status()); });
}

}  // namespace vlm::app::glue
