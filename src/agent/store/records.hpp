// The records of the conversation store as the front end and the model see them: conversations,
// their messages with attachments, and the history-list status. Keys keep the declared order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json/record.hpp"
#include "records/chat_reply.hpp"

namespace vlm::agent {

// Changing one of these affects only ids made afterwards; ids already stored keep their old
// prefix.
inline constexpr std::string_view kConversationPrefix = "conv";
inline constexpr std::string_view kMessagePrefix = "msg";
inline constexpr std::string_view kTurnPrefix = "turn";
inline constexpr std::string_view kToolCallPrefix = "tool";
inline constexpr std::string_view kApprovalPrefix = "approval";

// The subject handed to AppError::not_found, not a full sentence.
inline constexpr std::string_view kConversationNotFound = "会话";
// Also the result of auto_title_from_message when a message yields no usable text.
inline constexpr std::string_view kDefaultTitle = "新对话";

using records::Attachment;
using records::DocumentAttachment;
using records::ImageAttachment;

struct PendingApproval {
  std::string approval_id;
  std::string status;  // "waiting-answer" or "waiting-approval"
};

// A default-made status means no turn, event sequence 0 and nothing pending.
struct AgentStatus {
  std::optional<std::string> turn_id;
  std::optional<std::string> turn_status;
  std::int64_t event_seq = 0;
  std::optional<PendingApproval> pending;
};

struct Conversation {
  std::string id;
  std::string title;
  // True while the title may still be replaced by one taken from a user message;
  // insert_chat_message clears it in the same UPDATE that writes that title.
  bool auto_title_pending = false;
  // When none, the first user message may fill it; insert_chat_message does not overwrite a
  // category already set.
  std::optional<std::string> category;
  std::optional<std::string> game_id;
  // None and an empty list are different values, so test for presence before reading the ids.
  std::optional<std::vector<std::string>> workspace_game_ids;
  // Doubles as the checkpoint summary in load_model_history, which uses it only while the
  // checkpoint message still exists.
  std::optional<std::string> task_summary;
  bool archived = false;
  bool pinned = false;
  // A stored counter, not a count made on reading: both message inserts add 1 in the transaction
  // that adds the row, and other code that adds or removes single messages must adjust it too.
  std::int64_t message_count = 0;
  std::string created_at;
  std::string updated_at;
  // Kept under a settings key instead of in the conversation's row, so read_conversation_columns
  // leaves it empty. None means that the conversation has no mode of its own.
  std::optional<std::string> permission_mode;
  std::optional<AgentStatus> agent_status;  // only in history-list entries
};

// The front end's view of a message; the model gets ModelHistoryMessage instead, which leaves out
// reasoning and origin.
struct ChatMessage {
  std::string id;
  std::string role;
  std::string content;
  std::optional<nlohmann::json> origin;
  std::vector<Attachment> attachments;
  std::optional<std::string> reasoning;
  // Holds JSON null instead of being optional, so test it with is_null() before treating it as an
  // array.
  nlohmann::json tool_calls;  // null when none
  std::optional<std::string> tool_call_id;
};

struct ConversationWithMessages {
  Conversation conversation;
  std::vector<ChatMessage> messages;
};

}  // namespace vlm::agent

template <>
struct vlm::json::Record<vlm::agent::PendingApproval> {
  using T = vlm::agent::PendingApproval;
  static constexpr std::string_view name = "PendingApproval";
  static constexpr auto fields = std::tuple{field("approval_id", &T::approval_id), field("status", &T::status)};
};

template <>
struct vlm::json::Record<vlm::agent::AgentStatus> {
  using T = vlm::agent::AgentStatus;
  static constexpr std::string_view name = "AgentStatus";
  static constexpr auto fields = std::tuple{field("turn_id", &T::turn_id), field("turn_status", &T::turn_status),
                                            field("event_seq", &T::event_seq), field("pending", &T::pending)};
};

template <>
struct vlm::json::Record<vlm::agent::Conversation> {
  using T = vlm::agent::Conversation;
  static constexpr std::string_view name = "Conversation";
  // The order of this tuple is the order of the written keys. Only agent_status is dropped when
  // none, so entries outside the history list do not show the key.
  static constexpr auto fields = std::tuple{field("id", &T::id),
                                            field("title", &T::title),
                                            field("auto_title_pending", &T::auto_title_pending),
                                            field("category", &T::category),
                                            field("game_id", &T::game_id),
                                            field("workspace_game_ids", &T::workspace_game_ids),
                                            field("task_summary", &T::task_summary),
                                            field("archived", &T::archived),
                                            field("pinned", &T::pinned),
                                            field("message_count", &T::message_count),
                                            field("created_at", &T::created_at),
                                            field("updated_at", &T::updated_at),
                                            field("permission_mode", &T::permission_mode),
                                            field("agent_status", &T::agent_status).omit_if_none()};
};

template <>
struct vlm::json::Record<vlm::agent::ChatMessage> {
  using T = vlm::agent::ChatMessage;
  static constexpr std::string_view name = "ChatMessage";
  // A message without an origin or attachments is written without those keys. The other optional
  // values are not marked for omission, so a reader of this JSON should treat a missing
  // "attachments" key as an empty list.
  static constexpr auto fields = std::tuple{field("id", &T::id),
                                            field("role", &T::role),
                                            field("content", &T::content),
                                            field("origin", &T::origin).omit_if_none(),
                                            field("attachments", &T::attachments).omit_if_empty(),
                                            field("reasoning", &T::reasoning),
                                            field("tool_calls", &T::tool_calls),
                                            field("tool_call_id", &T::tool_call_id)};
};

template <>
struct vlm::json::Record<vlm::agent::ConversationWithMessages> {
  using T = vlm::agent::ConversationWithMessages;
  static constexpr std::string_view name = "ConversationWithMessages";
  static constexpr auto fields = std::tuple{field("conversation", &T::conversation), field("messages", &T::messages)};
};
