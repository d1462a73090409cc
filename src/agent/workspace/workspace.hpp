// Reading and changing a conversation's workspace games. A change happens only while the
// conversation is neither archived nor running a turn, checked in the same immediate transaction.
#pragma once

#include <string_view>

#include "agent/conversation_workspace/workspace_ids.hpp"
#include "agent/store/records.hpp"
#include "storage/db/manager_db.hpp"

namespace vlm::agent {

inline constexpr std::string_view kWorkspaceBusyText = "请先结束此对话中的任务，再切换工作区";

Result<conversation_workspace::GameIds> load_conversation_workspace(const db::ManagerDb& db,
                                                                    std::string_view conversation_id);

// Returns the conversation as stored after the change; a change to the same selection leaves
// `updated_at` alone.
Result<Conversation> set_conversation_workspace_games(const db::ManagerDb& db, std::string_view conversation_id,
                                                      const conversation_workspace::GameIds& game_ids);

}  // namespace vlm::agent
