// Admitting a turn: the checks, the user message (or the rewind of a restart), the agent_turns
// row and the "turn-start" event in one transaction, the running-turn entry, and the turn's own
// thread. And cancelling one.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "agent/runtime/runtime.hpp"
#include "agent/store/origins.hpp"

namespace vlm::agent {

inline constexpr std::string_view kTurnRunningText = "此会话已有正在运行的任务";
inline constexpr std::string_view kModelNotConfiguredText = "所选模型未在设置中配置";
inline constexpr std::string_view kEffortNotOfferedText = "当前模型未启用所选思考等级";
inline constexpr std::string_view kArchivedText = "请先恢复归档会话";
inline constexpr std::string_view kOrphanToolResult =
    R"({"error":"previous turn interrupted; result unavailable; inspect state before retry"})";

struct RestartPoint {
  std::string message_id;
  bool edit = false;
};

// Returns the new turn id. Runs on the blocking pool.
Result<std::string> begin_agent_turn(const AgentRuntime& runtime, const TurnRequest& request,
                                     const std::optional<RestartPoint>& restart, const PromptOrigin& origin);

// The body of a restart: answers the request's conversation id.
Result<std::string> start_turn_blocking(const AgentRuntime& runtime, const TurnRequest& request, std::string message_id,
                                        bool edit);

// Gives every announced tool call without a tool message one, with a fixed error, in ascending
// id order. Inside the caller's transaction.
Status repair_orphan_tool_calls(db::Connection& conn, std::string_view conversation_id);

Status cancel_agent_turn(const AgentRuntime& runtime, std::string_view conversation_id, std::string_view turn_id);

// The body of a turn's thread: runs the loop, stores the final status, records "error" and
// "done", and releases the conversation.
void run_agent_turn(const AgentRuntime& runtime, TurnInputs inputs);

}  // namespace vlm::agent
