// The start-up step, run on the main thread inside the ready event after the window "main"
// exists and before any command is served.
#pragma once

#include "shell/app.hpp"

namespace vlm::app {

inline constexpr std::string_view kMcpRestoreProgressEvent = "mcp://restore-progress";

Status setup_app(shell::App& app);

// Starts the task that connects again every outside MCP server whose confirmed configuration is
// still stored, on the command runtime; "mcp://restore-progress" (payload null) follows each
// connect. Nothing without a command runtime.
void spawn_mcp_restore(shell::App& app);

}  // namespace vlm::app
