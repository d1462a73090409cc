// The agent's game tools: list_games, register_game, update_game, remove_game and launch_game
// (one tool type told apart by a selector), set_game_adapter, and the two identity tools
// preview_game_identity and search_game_identity. Every change is previewed as a record the user
// approves; the execution acts on that record alone and refuses when the game, its folder or its
// launcher moved in between. Each body runs guarded on the calling (turn) thread; the services are
// given when the tools are made.
#pragma once

#include <cstdint>
#include <memory>
#include <stop_token>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "agent/tools/agent_tool.hpp"
#include "core/error/app_error.hpp"
#include "games/actions/launch.hpp"
#include "games/registry/game_record.hpp"
#include "mods/game_changes/game_changes.hpp"
#include "storage/credentials/credential_store.hpp"
#include "storage/db/manager_db.hpp"
#include "storage/location/managed_roots.hpp"
#include "web/search/search.hpp"

namespace vlm::agent {

inline constexpr std::string_view kGameToolArgsPrefix = "游戏库工具参数无效：";
inline constexpr std::string_view kLimitRangeText = "limit 必须在 1 到 100 之间";
inline constexpr std::string_view kUpdateNeedsFieldText = "编辑游戏至少需要 name 或 launch_path";
inline constexpr std::string_view kBindingArgsText = "绑定适配包需要 slug，可选 game_id、game_name";
inline constexpr std::string_view kPreviewArgsText = "只接受 directory";
inline constexpr std::string_view kSearchArgsText = "只接受 directory 与 public_query";
inline constexpr std::string_view kSearchMismatchText = "搜索内容与已审批预览不一致";
inline constexpr std::string_view kIdentityApprovalKindText = "游戏识别审批类型不匹配";
inline constexpr std::string_view kInspectionUnfinishedText = "游戏目录检查任务未完成";
inline constexpr std::string_view kSearchProvider = "bing";
// The one destination of the identity search; the query travels in the approved arguments.
inline constexpr std::string_view kBingSearchDestination = "https://www.bing.com/search";
inline constexpr std::uint64_t kDefaultPageLimit = 50;
inline constexpr std::uint64_t kMaxPageLimit = 100;

enum class GameLibraryTool : std::uint8_t { List, Register, Update, Remove, Launch };

struct GameToolServices {
  db::ManagerDb db;
  storage_location::ManagedRoots roots;
  // Hands a Steam address to the system's handler.
  game_actions::UriOpener open;
  // Settles the adapter package deployments before a binding (the plug-in reconciliation under its
  // locks); a binding without one skips that step.
  game_changes::PluginLockRunner run_under_plugin_locks;
};

// The definition of a game library tool, in the agent's form or the form offered to MCP hosts
// (which must name the game).
ToolDefinition game_library_tool_definition(GameLibraryTool tool, bool mcp_form);
ToolDefinition set_game_adapter_definition(bool mcp_form);

// set_game_adapter alone.
std::shared_ptr<const AgentTool> make_game_adapter_tool(const GameToolServices& services);

// The five game library tools in selector order, then set_game_adapter.
std::vector<std::shared_ptr<const AgentTool>> make_game_tools(const GameToolServices& services);

// Carries out an approved preview of a changing game tool (list_games hands its page back) and
// answers the tool's result. The approved value is read as the tool's record first.
Result<nlohmann::json> execute_game_library_change(GameLibraryTool tool, const nlohmann::json& approved,
                                                   const GameToolServices& services, std::stop_token cancel);

// {"adapterSlug","adapterVersion","gameId","gameName","launchPath","rootPath","status"} of a row.
nlohmann::json game_change_result(std::string_view status, const games::GameRecord& game);

struct IdentityToolServices {
  db::ManagerDb db;
  storage_location::ManagedRoots roots;
  // Keys the stored search evidence.
  std::shared_ptr<credentials::SecretBackend> credentials;
  // The browser search of the script runtime installed beside the program.
  web_search::WebSearchService web;
};

ToolDefinition identity_tool_definition(bool search);

// preview_game_identity, then search_game_identity.
std::vector<std::shared_ptr<const AgentTool>> make_identity_tools(const IdentityToolServices& services);

}  // namespace vlm::agent
