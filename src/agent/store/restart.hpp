// Editing or retrying from an earlier message: cuts the conversation back to the anchor user
// message, and the replay log back to the last event that belongs to the kept history.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/store/records.hpp"
#include "core/error/app_error.hpp"
#include "storage/db/connection.hpp"

namespace vlm::agent {

inline constexpr std::string_view kRestartRoleText = "只能编辑用户消息或重试回复";

struct MessageEdit {
  std::string content;
  std::optional<std::vector<Attachment>> attachments;  // none keeps the anchor's attachments
};

struct MessageRestart {
  std::string anchor_message_id;
  std::int64_t event_boundary = 0;
};

// Inside the caller's transaction; neither begins nor commits.
Result<MessageRestart> prepare_message_restart(db::Connection& conn, std::string_view conversation_id,
                                               std::string_view message_id, const std::optional<MessageEdit>& edit);

// The highest event seq that stays when the conversation restarts from the anchor row.
Result<std::int64_t> restart_event_boundary(db::Connection& conn, std::string_view conversation_id,
                                            std::int64_t anchor_rowid);

}  // namespace vlm::agent
