/*
 * Settles which single game a tool call acts on. The caller kind decides the workspace first, and
 * the named id is then matched against it, so a call outside a session is denied before its id is
 * looked at.
 */
#include "agent/workspace/game_scope.hpp"

#include <algorithm>

#include "agent/workspace/workspace.hpp"

namespace vlm::agent {

bool contains_text(const std::optional<std::vector<std::string>>& list, std::string_view text) {
  return !list || std::ranges::find(*list, text) != list->end();
}

Result<std::string> resolve_target_game_id(const conversation_workspace::GameIds& workspace,
                                           const std::optional<std::string>& named) {
  // With the workspace {a, b}, naming b gives b, while naming c or nothing fails; {a} alone gives
  // a when nothing is named.
  if (named) {
    if (contains_text(workspace, *named)) return *named;
  } else if (workspace && workspace->size() == 1) {
    return workspace->front();
  }
  return fail(AppError::invalid(std::string(kNameWorkspaceGameText)));
}

Result<conversation_workspace::GameIds> require_agent_or_mcp_session(const db::ManagerDb& db, const ToolContext& context) {
  switch (context.caller) {
    case ToolCaller::Agent: return load_conversation_workspace(db, context.caller_id);
    // No list at all, which admits any named id; an empty list would refuse them all.
    case ToolCaller::Mcp: return conversation_workspace::GameIds{};
    case ToolCaller::Desktop: break;
  }
  return fail(AppError::denied(std::string(kNeedsSessionText)));
}

Result<std::string> resolve_tool_target_game(const db::ManagerDb& db, const ToolContext& context,
                                             const std::optional<std::string>& named) {
  auto workspace = require_agent_or_mcp_session(db, context);
  if (!workspace) return fail(std::move(workspace.error()));
  return resolve_target_game_id(*workspace, named);
}

}  // namespace vlm::agent
