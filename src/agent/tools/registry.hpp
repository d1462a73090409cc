// The tool registry: one shared, name-ordered map of tool objects behind a readers-writer lock.
// Written by registrations (a group goes in whole or not at all), read by the turn loop.
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "agent/tools/agent_tool.hpp"

namespace vlm::agent {

class ToolRegistry {
 public:
  mutable std::shared_mutex mutex;
  std::map<std::string, std::shared_ptr<const AgentTool>> tools;
};

inline constexpr std::string_view kInvalidToolNameText = "工具名无效";
inline constexpr std::size_t kMaxToolNameBytes = 128;

// Invalid "工具名无效" for a bad name; Conflict "工具名冲突: <name>" for a name given twice or
// already registered. Nothing is registered on failure.
Status register_agent_tools(ToolRegistry& registry, const std::vector<std::shared_ptr<const AgentTool>>& tools);
// Removes the named tools; names not registered are passed over.
void unregister_agent_tools(ToolRegistry& registry, const std::vector<std::string>& names);
// NotFound "工具未注册: <name>".
Result<std::shared_ptr<const AgentTool>> get_tool(const ToolRegistry& registry, std::string_view name);
// The model's tool list: every tool in name order as {"function":{...},"type":"function"}.
nlohmann::json list_agent_tool_schemas(const ToolRegistry& registry);
nlohmann::json render_tool_catalogue(const ToolDefinition& definition);
// What the local MCP server offers outside hosts: the registered tools of the export list (never
// an outside server's "mcp__" tool), from their MCP declarations, in name order.
nlohmann::json list_exported_tool_schemas(const ToolRegistry& registry);
bool is_exported_tool(std::string_view name);

}  // namespace vlm::agent
