/*
 * Builds the history list in two passes. The first query returns one row per conversation with its
 * latest turn and highest event number. The second pass adds the permission mode and, for a
 * running turn, the approval it waits for, using the ids found by the first. An error at any step
 * is returned in place of the whole list.
 */
#include "agent/history/history_list.hpp"

#include "agent/store/conversations.hpp"

namespace vlm::history {
namespace {

// The turn with the highest rowid counts as the latest. The LEFT JOINs keep a conversation without
// turns, with null turn columns. The row reader goes by position: 9 to 11 are turn id, status and
// event number, and 12 is where the trailing conversation columns start, so a column added before
// them shifts these indexes.
constexpr std::string_view kListSql = R"sql(
WITH latest_turns AS (SELECT conversation_id, MAX(rowid) AS turn_rowid FROM agent_turns GROUP BY conversation_id)
SELECT c.id,c.title,c.game_id,c.task_summary,c.archived,c.pinned,c.message_count,c.created_at,c.updated_at,
       t.id AS turn_id,t.status AS turn_status,
       COALESCE((SELECT MAX(seq) FROM agent_events WHERE conversation_id=c.id),0) AS event_seq,
       c.category,c.workspace_game_ids_json,c.auto_title_pending
FROM conversations c
LEFT JOIN latest_turns l ON l.conversation_id=c.id
LEFT JOIN agent_turns t ON t.rowid=l.turn_rowid
WHERE c.archived=?1
ORDER BY c.pinned DESC, c.updated_at DESC, c.rowid DESC)sql";

// If the requests at seq 4 and seq 9 are both pending, the one at 9 is returned; once it is
// settled, the one at 4 is.
constexpr std::string_view kPendingSql = R"sql(
SELECT a.id, CASE WHEN a.title='ask_user' THEN 'waiting-answer' ELSE 'waiting-approval' END
FROM agent_events e JOIN approvals a ON a.id=json_extract(e.payload_json,'$.approvalId')
WHERE e.conversation_id=?1 AND e.turn_id=?2 AND e.kind='approval-request' AND a.conversation_id=?1
  AND a.status='pending'
ORDER BY e.seq DESC LIMIT 1)sql";

}  // namespace

Result<std::vector<agent::Conversation>> list_conversation_entries(const db::ManagerDb& db, bool archived) {
  auto guard = db.lock();
  db::Connection& conn = guard.conn();
  auto rows = conn.query_all(kListSql, {archived}, [](const db::Row& row) -> Result<agent::Conversation> {
    auto conversation = agent::read_conversation_columns(row, 12);
    if (!conversation) return fail(std::move(conversation.error()));
    auto turn_id = row.get<std::optional<std::string>>(9);
    auto turn_status = row.get<std::optional<std::string>>(10);
    auto event_seq = row.get<std::int64_t>(11);
    if (!turn_id) return fail(turn_id.error());
    if (!turn_status) return fail(turn_status.error());
    if (!event_seq) return fail(event_seq.error());
    conversation->agent_status = agent::AgentStatus{std::move(*turn_id), std::move(*turn_status), *event_seq, std::nullopt};
    return conversation;
  });
  if (!rows) return fail(std::move(rows.error()));
  for (auto& entry : *rows) {
    auto mode = agent::read_conversation_permission_mode(conn, entry.id);
    if (!mode) return fail(std::move(mode.error()));
    entry.permission_mode = std::move(*mode);
    auto& status = *entry.agent_status;
    // A conversation without turns has a null status, which never equals "running", so the turn id
    // is dereferenced below only for a joined turn.
    if (status.turn_status != "running") continue;
    auto pending = conn.query_optional(kPendingSql, {entry.id, *status.turn_id},
                                       [](const db::Row& row) -> Result<agent::PendingApproval> {
                                         auto id = row.get<std::string>(0);
                                         auto kind = row.get<std::string>(1);
                                         if (!id) return fail(id.error());
                                         if (!kind) return fail(kind.error());
                                         return agent::PendingApproval{std::move(*id), std::move(*kind)};
                                       });
    if (!pending) return fail(std::move(pending.error()));
    status.pending = std::move(*pending);
  }
  return std::move(*rows);
}

}  // namespace vlm::history
