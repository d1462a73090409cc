// The stdio bridge: relays JSON-RPC messages between an MCP host on standard input and output
// and the running desktop instance's loopback MCP endpoint. Touches the two descriptors and the
// loopback network; no files, no database, no logging.
#pragma once

#include <string_view>

#include "core/error/app_error.hpp"

namespace vlm::mcp_stdio {

inline constexpr std::size_t kMaxMessagesInFlight = 8;

// Checks the endpoint and token, then relays until the input ends (success) or something fails.
// Writes nothing but JSON-RPC messages, one per line, to `out_fd`.
Status run_desktop_mcp_proxy_on(std::string_view endpoint, std::string_view token, int in_fd, int out_fd);

// The same over the process's standard input and output.
Status run_desktop_mcp_proxy(std::string_view endpoint, std::string_view token);

}  // namespace vlm::mcp_stdio
