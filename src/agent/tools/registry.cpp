#include "agent/tools/registry.hpp"

#include <mutex>

namespace vlm::agent {
namespace {

bool valid_tool_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxToolNameBytes) return false;
  return std::ranges::all_of(name, [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
}

}  // namespace

Status register_agent_tools(ToolRegistry& registry, const std::vector<std::shared_ptr<const AgentTool>>& tools) {
  std::map<std::string, std::shared_ptr<const AgentTool>> group;
  for (const auto& tool : tools) {
    std::string name = tool->definition().name;
    if (!valid_tool_name(name)) return fail(AppError::invalid(std::string(kInvalidToolNameText)));
    if (group.contains(name)) return fail(AppError::conflict("工具名冲突: " + name));
    group.emplace(std::move(name), tool);
  }
  std::unique_lock lock(registry.mutex);
  for (const auto& [name, tool] : group) {
    if (registry.tools.contains(name)) return fail(AppError::conflict("工具名冲突: " + name));
  }
  registry.tools.merge(group);
  return {};
}

Result<std::shared_ptr<const AgentTool>> get_tool(const ToolRegistry& registry, std::string_view name) {
  std::shared_lock lock(registry.mutex);
  auto it = registry.tools.find(std::string(name));
  if (it == registry.tools.end()) return fail(AppError::not_found("工具未注册: " + std::string(name)));
  return it->second;
}

nlohmann::json render_tool_catalogue(const ToolDefinition& definition) {
  return {{"type", "function"},
          {"function",
           {{"name", definition.name}, {"description", definition.description}, {"parameters", definition.parameters}}}};
}

nlohmann::json list_agent_tool_schemas(const ToolRegistry& registry) {
  std::shared_lock lock(registry.mutex);
  nlohmann::json list = nlohmann::json::array();
  for (const auto& [name, tool] : registry.tools) list.push_back(render_tool_catalogue(tool->definition()));
  return list;
}

}  // namespace vlm::agent
