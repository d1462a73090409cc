// Keeping a turn's context within the model's window: before a request (when the estimate presses
// against the budget) or after the model refused one as too long, the older part of the context
// is folded into a summary, stored as the conversation's checkpoint, and one summary message
// stands where the folded messages stood. Later turns start from that checkpoint.
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "agent/context/turn_context.hpp"
#include "model/client/model_client.hpp"
#include "storage/db/manager_db.hpp"

namespace vlm::agent {

// What the turn's model requests share: where they go, the model's context window (none when
// unknown: no budget), the tools offered and the turn's cancellation.
struct TurnModelSettings {
  ModelEndpoint endpoint;
  std::optional<std::uint64_t> context_budget;
  const nlohmann::json* tools = nullptr;  // the turn's tool definitions; none counts as empty
  std::stop_token cancel;
};

inline constexpr std::uint64_t kSummaryBudgetWithoutWindow = 16384;
inline constexpr std::uint64_t kRetainedUserTokensWithoutWindow = 2048;
inline constexpr std::uint64_t kUserTokensBeforeRetention = 512;
inline constexpr std::size_t kSmallestSummarySegment = 256;
inline constexpr std::string_view kNoCheckpointMessageText = "无法定位摘要对应的历史消息";
inline constexpr std::string_view kBadSummaryText = "模型未返回有效的上下文摘要，请重试本轮任务";

// One folded message as the transcript shows it: a message with a parts array keeps only its
// role and its text parts; any other message is kept whole.
nlohmann::json transcript_record(const nlohmann::json& message);

// The summary of a transcript, asked of the model segment by segment, each segment merged into
// the summary so far. Nothing is stored and no event is recorded.
Result<std::string> compact_turn_context(const TurnModelSettings& settings, std::string_view transcript,
                                         const LanguageEvidence& evidence);

// Stores the summary as covering the conversation up to `message_id`; NotFound "会话或消息" when
// the conversation or that message of it is gone.
Status store_context_checkpoint(const db::ManagerDb& db, std::string_view conversation_id, std::string_view message_id,
                                std::string_view summary);

// Folds older history into a stored summary when the budget rule asks for it (or, `forced`,
// everything after the prefix, after the model refused the request as too long). True when the
// context was compacted. A failure leaves the context and the stored checkpoint as they were.
Result<bool> assemble_turn_context(const db::ManagerDb& db, std::string_view conversation_id,
                                   const TurnModelSettings& settings, TurnContext& context, bool forced);

}  // namespace vlm::agent
