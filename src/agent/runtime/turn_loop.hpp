// The body of one agent turn: the system prompt and history once, then one model call after
// another, each streamed into a new assistant message, running the tools each reply asks for,
// until a reply asks for none, the turn is cancelled or something fails.
#pragma once

#include "agent/runtime/runtime.hpp"

namespace vlm::agent {

// A turn that keeps calling tools is stopped after this many model calls, so a model that never
// stops asking cannot run a turn (and its bill) without end.
inline constexpr int kMaxModelCallsPerTurn = 256;
inline constexpr std::string_view kModelCallLimitText = "本轮模型调用已达 256 次上限，请检查结果后继续";
inline constexpr std::string_view kDefaultApiKeyRef = "model.api_key";

Status agent_turn_loop(const AgentRuntime& runtime, const TurnInputs& inputs, std::string& last_message_id);

}  // namespace vlm::agent
