// Ending a stdio MCP server: its whole process group is killed and the program waits at most
// three seconds for the child to be gone, so no process or zombie outlives the connection. The
// child slot of a session holds the child until one stop takes it out; later stops find it empty.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string_view>

#include "core/error/app_error.hpp"
#include "core/platform/child_process.hpp"

namespace vlm::mcp {

inline constexpr std::chrono::seconds kChildShutdownWait{3};
inline constexpr std::string_view kShutdownTimedOutText = "MCP child shutdown timed out";
inline constexpr std::string_view kCannotReapText = "Cannot reap MCP child";

// Waits for an already signalled child to exit, at most `wait`: Other "MCP child shutdown timed
// out" past it, Other "Cannot reap MCP child" when the wait itself fails. Whatever is left of the
// child's group is killed and the child reaped before it returns; the child is consumed either
// way. Blocking, without a lock.
Status wait_mcp_child_exit(platform::Child child, std::chrono::milliseconds wait = kChildShutdownWait);

// The child of a session with the session's closed signal.
struct McpChildSlot {
  std::mutex lock;
  std::optional<platform::Child> child;
  std::stop_source closed;
};

// Fires the closed signal and asks the child's group to die (nothing waits here).
void terminate_child_job(McpChildSlot& slot);

// terminate_child_job, then takes the child out of the slot (under its lock only for the taking)
// and waits for it with wait_mcp_child_exit. An empty slot succeeds at once.
Status shutdown_mcp_child(McpChildSlot& slot);

}  // namespace vlm::mcp
