#include "agent/store/restart.hpp"

#include "agent/store/attachments.hpp"
#include "agent/store/messages.hpp"
#include "core/util/time.hpp"

namespace vlm::agent {

Result<std::int64_t> restart_event_boundary(db::Connection& conn, std::string_view conversation_id,
                                            std::int64_t anchor_rowid) {
  // The turns that answered the anchor or later questions lose all their events, also the ones
  // linked to no message; the events of earlier turns stay.
  return conn.query_scalar<std::int64_t>(R"sql(
WITH next_question AS (
  SELECT MIN(rowid) AS r FROM messages WHERE conversation_id=?1 AND role='user' AND rowid>?2
), selected_turns AS (
  SELECT DISTINCT e.turn_id FROM agent_events e JOIN messages m ON m.id=e.message_id AND m.conversation_id=?1
  WHERE e.conversation_id=?1 AND m.rowid>=?2
    AND ((SELECT r FROM next_question) IS NULL OR m.rowid<(SELECT r FROM next_question))
), first_removed AS (
  SELECT MIN(seq) AS s FROM agent_events WHERE conversation_id=?1 AND turn_id IN (SELECT turn_id FROM selected_turns)
)
SELECT CASE
  WHEN (SELECT s FROM first_removed) IS NOT NULL THEN
    COALESCE((SELECT MAX(seq) FROM agent_events WHERE conversation_id=?1 AND seq<(SELECT s FROM first_removed)), 0)
  ELSE
    COALESCE((SELECT MAX(seq) FROM agent_events WHERE conversation_id=?1 AND turn_id IN (
      SELECT e.turn_id FROM agent_events e JOIN messages m ON m.id=e.message_id AND m.conversation_id=?1
      WHERE e.conversation_id=?1 AND m.rowid<?2)), 0)
END)sql",
                                         {std::string(conversation_id), anchor_rowid});
}

Result<MessageRestart> prepare_message_restart(db::Connection& conn, std::string_view conversation_id,
                                               std::string_view message_id, const std::optional<MessageEdit>& edit) {
  const std::string cid(conversation_id);
  struct Chosen {
    std::int64_t rowid;
    std::string role;
  };
  auto chosen = conn.query_optional("SELECT rowid,role FROM messages WHERE id=?1 AND conversation_id=?2",
                                    {std::string(message_id), cid}, [](const db::Row& row) -> Result<Chosen> {
                                      auto rowid = row.get<std::int64_t>(0);
                                      auto role = row.get<std::string>(1);
                                      if (!rowid) return fail(rowid.error());
                                      if (!role) return fail(role.error());
                                      return Chosen{*rowid, std::move(*role)};
                                    });
  if (!chosen) return fail(std::move(chosen.error()));
  if (!*chosen) return fail(AppError::not_found("消息"));
  const bool allowed = (*chosen)->role == "user" || ((*chosen)->role == "assistant" && !edit);
  if (!allowed) return fail(AppError::invalid(std::string(kRestartRoleText)));

  struct Anchor {
    std::int64_t rowid;
    std::string id;
    std::string content;
    std::optional<std::string> attachments;
  };
  auto anchor = conn.query_optional(
      "SELECT rowid,id,content,attachments_json FROM messages WHERE conversation_id=?1 AND role='user' AND rowid<=?2 "
      "ORDER BY rowid DESC LIMIT 1",
      {cid, (*chosen)->rowid}, [](const db::Row& row) -> Result<Anchor> {
        auto rowid = row.get<std::int64_t>(0);
        auto id = row.get<std::string>(1);
        auto content = row.get<std::string>(2);
        auto attachments = row.get<std::optional<std::string>>(3);
        if (!rowid) return fail(rowid.error());
        if (!id) return fail(id.error());
        if (!content) return fail(content.error());
        if (!attachments) return fail(attachments.error());
        return Anchor{*rowid, std::move(*id), std::move(*content), std::move(*attachments)};
      });
  if (!anchor) return fail(std::move(anchor.error()));
  if (!*anchor) return fail(AppError::not_found("原始提问"));
  const Anchor& a = **anchor;

  auto stored_attachments = parse_attachments_column(a.attachments);
  if (!stored_attachments) return fail(std::move(stored_attachments.error()));
  if (edit) {
    const auto& attachments = edit->attachments ? *edit->attachments : *stored_attachments;
    if (auto ok = validate_attachments(edit->content, attachments); !ok) return fail(std::move(ok.error()));
    auto updated = conn.execute(
        "UPDATE messages SET content=?1,attachments_json=?2,origin_json=?3,token_count=0 WHERE id=?4",
        {edit->content, attachments_column(attachments), std::string(R"({"kind":"edited"})"), a.id});
    if (!updated) return fail(std::move(updated.error()));
  } else if (auto ok = validate_attachments(a.content, *stored_attachments); !ok) {
    return fail(std::move(ok.error()));
  }

  auto boundary = restart_event_boundary(conn, conversation_id, a.rowid);
  if (!boundary) return fail(std::move(boundary.error()));
  if (auto done = conn.execute("DELETE FROM agent_events WHERE conversation_id=?1 AND seq>?2", {cid, *boundary}); !done) {
    return fail(std::move(done.error()));
  }
  if (auto done = conn.execute(
          "UPDATE tool_calls SET message_id=NULL WHERE conversation_id=?1 AND message_id IN (SELECT id FROM messages "
          "WHERE conversation_id=?1 AND rowid>?2)",
          {cid, a.rowid});
      !done) {
    return fail(std::move(done.error()));
  }
  auto deleted = conn.execute("DELETE FROM messages WHERE conversation_id=?1 AND rowid>?2", {cid, a.rowid});
  if (!deleted) return fail(std::move(deleted.error()));
  if (auto done = conn.execute("UPDATE conversations SET task_summary=NULL,context_summary_through_message_id=NULL,"
                               "message_count=message_count-?2,updated_at=?3 WHERE id=?1",
                               {cid, *deleted, util::now_timestamp()});
      !done) {
    return fail(std::move(done.error()));
  }
  return MessageRestart{a.id, *boundary};
}

}  // namespace vlm::agent
