// What the local MCP server reaches of the program's agent: the tool registry whose exported tools
// it offers, the approval waits the desktop answers, the event writer the desktop listens to and
// the services the tools work with. Copies share every part.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "agent/approval/approvals.hpp"
#include "agent/events/agent_event.hpp"
#include "agent/tools/agent_tool.hpp"
#include "agent/tools/registry.hpp"

namespace vlm::local_mcp {

// How long one exported call may run before it is told to stop; the dependency graph tool, which
// may walk many releases, is never stopped for time.
inline constexpr std::chrono::milliseconds kToolCallTimeLimit = std::chrono::seconds(1800);
inline constexpr std::string_view kUntimedTool = "resolve_modrinth_dependency_graph";

struct DesktopAgent {
  std::shared_ptr<const agent::ToolRegistry> registry;
  agent::ApprovalWaiters approvals;
  agent::EventEmitter events;
  agent::ToolServices services;
  std::chrono::milliseconds call_time_limit = kToolCallTimeLimit;
};

}  // namespace vlm::local_mcp
