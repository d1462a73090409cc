// Which game a game-related tool call may act on: inside an agent conversation only the games of
// its workspace, inside a local MCP session any game it names. A call that names no game gets the
// workspace's one game, never a guess among several.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/conversation_workspace/workspace_ids.hpp"
#include "agent/tools/agent_tool.hpp"
#include "storage/db/manager_db.hpp"

namespace vlm::agent {

inline constexpr std::string_view kNeedsSessionText = "游戏库工具需要 Agent 或 MCP 会话";
inline constexpr std::string_view kNameWorkspaceGameText = "请明确提供当前工作区中的目标游戏 ID";

// True when there is no list or the list holds `text` byte for byte.
bool contains_text(const std::optional<std::vector<std::string>>& list, std::string_view text);

// The game a call targets, from the id it names (compared as given, not trimmed) and the
// workspace list (none: no restriction).
Result<std::string> resolve_target_game_id(const conversation_workspace::GameIds& workspace,
                                           const std::optional<std::string>& named);

// The workspace a tool call is bound to: an agent conversation's selection, none for a local MCP
// session; Denied outside both.
Result<conversation_workspace::GameIds> require_agent_or_mcp_session(const db::ManagerDb& db, const ToolContext& context);

Result<std::string> resolve_tool_target_game(const db::ManagerDb& db, const ToolContext& context,
                                             const std::optional<std::string>& named);

}  // namespace vlm::agent
