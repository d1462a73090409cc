// The start-up step, run on the main thread inside the ready event after the window "main"
// exists and before any command is served.
#pragma once

#include <memory>

#include "shell/app.hpp"

namespace vlm::local_mcp {
class LocalMcpServer;
}

namespace vlm::app {

inline constexpr std::string_view kMcpRestoreProgressEvent = "mcp://restore-progress";

Status setup_app(shell::App& app);

// Starts the MCP start-up task on the command runtime: the local MCP server as its stored
// preference asks (when one is given), then a connect for every outside MCP server whose confirmed
// configuration is still stored; "mcp://restore-progress" (payload null) follows each step.
// Nothing without a command runtime.
void spawn_mcp_restore(shell::App& app, std::shared_ptr<local_mcp::LocalMcpServer> local_server = nullptr);

}  // namespace vlm::app
