// Message rows: appending a message inside the caller's transaction (with the conversation's
// category and auto title hooks), and reading the history the model sees after the context
// checkpoint.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/store/records.hpp"
#include "core/error/app_error.hpp"
#include "storage/db/manager_db.hpp"

namespace vlm::agent {

inline constexpr std::string_view kInvalidRoleText = "无效的消息角色";
inline constexpr std::string_view kToolCallIdText = "tool 消息必须且仅能携带 tool_call_id";
inline constexpr std::string_view kToolCallsRoleText = "工具调用只能属于 assistant 消息";
inline constexpr std::string_view kToolCallsShapeText = "tool_calls 必须为 OpenAI function 调用数组";
inline constexpr std::string_view kInvalidFunctionCallText = "无效的 function 工具调用";
inline constexpr std::string_view kDuplicateToolCallIdText = "重复的工具调用 ID";

struct NewChatMessage {
  std::string role;
  std::string content;
  std::optional<nlohmann::json> tool_calls;
  std::optional<std::string> tool_call_id;
  std::vector<Attachment> attachments;
};

// Inside the caller's transaction (the caller holds the lock and commits).
Result<ChatMessage> insert_chat_message(db::Connection& conn, std::string_view conversation_id,
                                        const NewChatMessage& message);

// Inserts a message of a model call (an assistant reply, or a tool result answering the call id)
// without the user-message hooks; one transaction. Returns the new id.
Result<std::string> insert_assistant_message(const db::ManagerDb& db, std::string_view conversation_id,
                                             std::string_view role, std::string_view content,
                                             const std::optional<nlohmann::json>& tool_calls,
                                             const std::optional<std::string>& tool_call_id);

// The checks of a chat-wire tool-call list (array of {"id","type":"function","function":{...}}).
Status validate_tool_calls_json(const nlohmann::json& tool_calls);

// The title a first user message gives its conversation.
std::string auto_title_from_message(std::string_view content, const std::vector<Attachment>& attachments);

// The conversation and role of a message, or none. On the caller's connection.
Result<std::optional<std::pair<std::string, std::string>>> message_owner_and_role(db::Connection& conn,
                                                                                  std::string_view message_id);

// Reads a ChatMessage from (id, role, content, reasoning, tool_calls_json, tool_call_id,
// attachments_json, origin_json).
Result<ChatMessage> read_chat_message_row(const db::Row& row);
Result<std::vector<Attachment>> parse_attachments_column(const std::optional<std::string>& text);
std::optional<std::string> attachments_column(const std::vector<Attachment>& attachments);

struct ModelHistoryMessage {
  std::string id;
  nlohmann::json message;  // a chat-completions message object
};

struct ModelHistory {
  std::optional<std::string> summary;
  std::vector<ModelHistoryMessage> messages;
};

// The checkpoint summary (while its message still exists) and the messages after it; when none
// of those is a user message, the last user message at or before the checkpoint comes first.
// Takes the lock; one read transaction.
Result<ModelHistory> load_model_history(const db::ManagerDb& db, std::string_view conversation_id);

}  // namespace vlm::agent
