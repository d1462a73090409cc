/*
 * Keeps the map of callable tools and renders their declarations as JSON for the model or for
 * outside hosts. Registration checks a group on its own first, then takes the lock exclusively to
 * compare it with the map and merge it; lookups and listings share the lock. A fetched tool is a
 * shared_ptr, so it stays alive for its holder even if it is unregistered meanwhile.
 */
#include "agent/tools/registry.hpp"

#include <algorithm>
#include <array>
#include <mutex>

namespace vlm::agent {
namespace {

// Accepts 1 to 128 bytes of ASCII letters, digits and underscores: "read_dir" passes, "read-dir"
// does not. The spelled-out ranges keep the result independent of the locale.
bool valid_tool_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxToolNameBytes) return false;
  return std::ranges::all_of(
      name, [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
}

// The tools outside MCP hosts may call, in the order the local MCP server documents them.
constexpr std::array<std::string_view, 33> kExportedTools = {"scan_games",
                                                             "list_games",
                                                             "register_game",
                                                             "update_game",
                                                             "remove_game",
                                                             "launch_game",
                                                             "set_game_adapter",
                                                             "read_dir",
                                                             "read_file",
                                                             "extract_preview",
                                                             "preview_fomod",
                                                             "plan_file_ops",
                                                             "apply_file_ops",
                                                             "trash_paths",
                                                             "restore_trash",
                                                             "snapshot_create",
                                                             "read_skill",
                                                             "ask_user",
                                                             "search_mods",
                                                             "list_mod_versions",
                                                             "resolve_mod",
                                                             "resolve_modrinth_dependency_graph",
                                                             "download_mod",
                                                             "check_modrinth_dependencies",
                                                             "plan_install",
                                                             "install_mod",
                                                             "list_installs",
                                                             "inspect_install",
                                                             "verify_install_files",
                                                             "uninstall_mod",
                                                             "rollback_transaction",
                                                             "read_logs",
                                                             "diagnose_game"};

}  // namespace

// Agent and Mcp labels carry the caller's id, so caller_id "7" gives "agent:7" or "mcp:7"; Desktop
// has no id part.
std::string owner_label(const ToolContext& context) {
  switch (context.caller) {
    case ToolCaller::Desktop: return "desktop-tool";
    case ToolCaller::Agent: return "agent:" + context.caller_id;
    case ToolCaller::Mcp: return "mcp:" + context.caller_id;
  }
  // An enum can hold a value outside its enumerators; without this line such a value would run off
  // the end of the function.
  return "desktop-tool";
}

// The prefix test keeps an outside server's tool from being exported even if the list above gained
// such a name.
bool is_exported_tool(std::string_view name) {
  return !name.starts_with("mcp__") && std::ranges::find(kExportedTools, name) != kExportedTools.end();
}

// The lock is held while mcp_definition runs, so no tool may register or unregister tools from
// inside that method. The same holds for definition in list_agent_tool_schemas.
nlohmann::json list_exported_tool_schemas(const ToolRegistry& registry) {
  std::shared_lock lock(registry.mutex);
  nlohmann::json list = nlohmann::json::array();
  for (const auto& [name, tool] : registry.tools) {
    if (is_exported_tool(name)) list.push_back(render_tool_catalogue(tool->mcp_definition()));
  }
  return list;
}

// The pointers must not be null, as each is dereferenced for its name.
Status register_agent_tools(ToolRegistry& registry, const std::vector<std::shared_ptr<const AgentTool>>& tools) {
  std::map<std::string, std::shared_ptr<const AgentTool>> group;
  for (const auto& tool : tools) {
    std::string name = tool->definition().name;
    if (!valid_tool_name(name)) return fail(AppError::invalid(std::string(kInvalidToolNameText)));
    // A repeat within the group has to be caught here, because emplace would silently keep the
    // first tool and drop the second.
    if (group.contains(name)) return fail(AppError::conflict("工具名冲突: " + name));
    group.emplace(std::move(name), tool);
  }
  // The lock spans both the clash check and the merge; if it were released between them, another
  // registration could take a name just found to be free.
  std::unique_lock lock(registry.mutex);
  for (const auto& [name, tool] : group) {
    if (registry.tools.contains(name)) return fail(AppError::conflict("工具名冲突: " + name));
  }
  // merge leaves behind keys the target already has, and the loop above has ruled those out. It
  // relinks nodes without copying them, so no allocation can fail halfway.
  registry.tools.merge(group);
  return {};
}

// All names go under one lock, so a reader sees the whole group or none of it.
void unregister_agent_tools(ToolRegistry& registry, const std::vector<std::string>& names) {
  std::unique_lock lock(registry.mutex);
  for (const auto& name : names) registry.tools.erase(name);
}

Result<std::shared_ptr<const AgentTool>> get_tool(const ToolRegistry& registry, std::string_view name) {
  std::shared_lock lock(registry.mutex);
  // The map's default comparison takes only its own key type, so the view is copied into a string.
  auto it = registry.tools.find(std::string(name));
  if (it == registry.tools.end()) return fail(AppError::not_found("工具未注册: " + std::string(name)));
  return it->second;
}

// The effect class is not rendered, so neither the model nor an outside host sees it here.
nlohmann::json render_tool_catalogue(const ToolDefinition& definition) {
  return {{"type", "function"},
          {"function",
           {{"name", definition.name}, {"description", definition.description}, {"parameters", definition.parameters}}}};
}

nlohmann::json list_agent_tool_schemas(const ToolRegistry& registry) {
  std::shared_lock lock(registry.mutex);
  // Starting from an explicit array makes an empty registry give [] and not null.
  nlohmann::json list = nlohmann::json::array();
  for (const auto& [name, tool] : registry.tools) list.push_back(render_tool_catalogue(tool->definition()));
  return list;
}

}  // namespace vlm::agent
