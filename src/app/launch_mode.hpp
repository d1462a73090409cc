// How the process was asked to run, from its command line alone. Pure.
#pragma once

#include <string>
#include <vector>

namespace vlm::app {

enum class LaunchMode {
  Desktop,        // no "--mcp-stdio": the window
  StdioBridge,    // exactly "--mcp-stdio" and nothing else
  BridgeMisused,  // "--mcp-stdio" with any other argument
};

inline constexpr const char* kMcpStdioSwitch = "--mcp-stdio";
inline constexpr const char* kBridgeArgumentsText = "MCP stdio mode accepts no additional command-line arguments";
inline constexpr const char* kBridgeFailureText = "MCP proxy failed; verify the desktop service and credential environment";
inline constexpr int kBridgeFailureStatus = 1;
inline constexpr int kBridgeMisusedStatus = 2;

// Writes `text` and a line feed to standard error in one write, as one piece.
void write_error_line(const char* text);

// `args` are the arguments after the program name, as bytes.
LaunchMode choose_launch_mode(const std::vector<std::string>& args);

// Bridge mode: reads VLM_MCP_ENDPOINT, then VLM_MCP_TOKEN, and runs the bridge over standard
// input and output. Returns the exit status: 0 after a normal end, 1 (with the failure line on
// standard error) otherwise.
int run_bridge_mode();

}  // namespace vlm::app
