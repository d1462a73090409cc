// The conversation rows of manager.db: creation with its workspace and category, title, pin,
// archive and permission-mode changes, and reading a conversation back. Every operation takes
// the database lock for its whole run unless it says it runs on the caller's connection.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/store/records.hpp"
#include "core/error/app_error.hpp"
#include "storage/db/manager_db.hpp"

namespace vlm::agent {

inline constexpr std::string_view kInvalidCategoryText = "无效的对话操作分类";
inline constexpr std::string_view kInvalidTitleText = "对话名称必须为 1–60 个字符，且不能包含控制字符";
inline constexpr std::size_t kMaxTitleCharacters = 60;

struct NewConversation {
  std::string title;
  std::optional<std::string> game_id;
  std::optional<std::string> category;
  std::optional<std::vector<std::string>> workspace_game_ids;
};

Result<Conversation> insert_conversation(const db::ManagerDb& db, const NewConversation& request);
Status rename_conversation_title(const db::ManagerDb& db, std::string_view id, std::string_view title);
Status set_conversation_pinned_flag(const db::ManagerDb& db, std::string_view id, bool pinned);
Status set_conversation_archived_flag(const db::ManagerDb& db, std::string_view id, bool archived);
// An absent mode removes the conversation's own mode.
Status write_conversation_permission_mode(const db::ManagerDb& db, std::string_view id,
                                          const std::optional<std::string>& mode);

// On the caller's connection.
Result<std::optional<std::string>> read_conversation_permission_mode(db::Connection& conn, std::string_view id);
Result<Conversation> load_conversation(db::Connection& conn, std::string_view id);
Status ensure_conversation_exists(db::Connection& conn, std::string_view id);
// The conversation and all its messages, read in one transaction.
Result<ConversationWithMessages> load_chat_messages(const db::ManagerDb& db, std::string_view id);

// The settings key of a conversation's own permission mode.
std::string conversation_permission_key(std::string_view id);

// Reads a Conversation from a row whose first twelve columns are id, title, game_id,
// task_summary, archived, pinned, message_count, created_at, updated_at, category,
// workspace_game_ids_json, auto_title_pending (permission mode not attached).
Result<Conversation> read_conversation_columns(const db::Row& row, int category_column);

// Removes the conversation's events, approvals, tool calls, turns, permission key and row (its
// messages go with the row) inside the caller's transaction; Conflict
// "请先结束此对话中的任务，再删除对话" while a turn or tool call runs or an approval is pending.
Status delete_conversation_rows(db::Connection& conn, std::string_view id);
inline constexpr std::string_view kDeleteBusyText = "请先结束此对话中的任务，再删除对话";

}  // namespace vlm::agent
