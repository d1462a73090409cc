/*
 * Stores the events of a turn, hands them to a sink and reads them back for replay.
 * record_agent_event does the insert and the delivery in one call, while a caller with its own
 * transaction uses insert_agent_event and deliver_agent_event separately. The row id given by the
 * insert becomes the event's seq, which replay uses as its cursor. Tool progress takes a separate
 * path that stores nothing.
 */
#include "agent/events/agent_event.hpp"

#include "core/json/value.hpp"
#include "core/util/time.hpp"

namespace vlm::agent {

Result<AgentEvent> insert_agent_event(db::Connection& conn, std::string_view turn_id, std::string_view conversation_id,
                                      const std::optional<std::string>& message_id, std::string_view kind,
                                      const nlohmann::json& payload) {
  std::string payload_text;
  json::write_compact(payload, payload_text);
  // seq stays 0 until the insert has succeeded, when the row id replaces it.
  AgentEvent event{.seq = 0,
                   .turn_id = std::string(turn_id),
                   .conversation_id = std::string(conversation_id),
                   .message_id = message_id,
                   .kind = std::string(kind),
                   .payload = payload,
                   .created_at = util::now_timestamp()};
  // The existence check is part of the insert, so an event never outlives a deleted conversation.
  auto inserted = conn.execute(
      "INSERT INTO agent_events (turn_id,conversation_id,message_id,kind,payload_json,created_at) "
      "SELECT ?1,?2,?3,?4,?5,?6 WHERE EXISTS(SELECT 1 FROM conversations WHERE id=?2)",
      {event.turn_id, event.conversation_id, event.message_id, event.kind, payload_text, event.created_at});
  if (!inserted) return fail(std::move(inserted.error()));
  // No row inserted means the EXISTS test was false, so the conversation is not there.
  if (*inserted == 0) return fail(AppError::not_found("会话"));
  // The value belongs to the connection, so it has to be read before another insert runs on it.
  event.seq = conn.last_insert_rowid();
  return event;
}

Result<AgentEvent> record_agent_event(const EventEmitter& emitter, std::string_view turn_id,
                                      std::string_view conversation_id, const std::optional<std::string>& message_id,
                                      std::string_view kind, const nlohmann::json& payload) {
  // The lambda ends the guard's life before delivery. With the guard in the outer scope the sink
  // would run under the database lock, which list_agent_events also takes.
  Result<AgentEvent> event = [&] {
    auto guard = emitter.db.lock();
    return insert_agent_event(guard.conn(), turn_id, conversation_id, message_id, kind, payload);
  }();
  if (event) deliver_agent_event(emitter, *event);
  return event;
}

void deliver_agent_event(const EventEmitter& emitter, const AgentEvent& event) {
  // Two separate cases are skipped: a null pointer, and a pointer to an empty std::function, which
  // would throw when called.
  if (emitter.sink && *emitter.sink) (*emitter.sink)(event);
}

// Columns are read by position, so the SELECT in list_agent_events and these indexes must change
// together. Any column that fails to read fails the whole row.
Result<AgentEvent> read_agent_event_row(const db::Row& row) {
  auto payload_text = row.get<std::string>(5);
  if (!payload_text) return fail(std::move(payload_text.error()));
  auto payload = json::read_json_value(*payload_text);
  if (!payload) return fail(AppError::db("payload_json: " + payload.error().display()));
  AgentEvent event;
  event.payload = std::move(*payload);
  auto seq = row.get<std::int64_t>(0);
  auto turn = row.get<std::string>(1);
  auto conversation = row.get<std::string>(2);
  // Read as an optional because an event may belong to no message.
  auto message = row.get<std::optional<std::string>>(3);
  auto kind = row.get<std::string>(4);
  auto created = row.get<std::string>(6);
  if (!seq) return fail(std::move(seq.error()));
  if (!turn) return fail(std::move(turn.error()));
  if (!conversation) return fail(std::move(conversation.error()));
  if (!message) return fail(std::move(message.error()));
  if (!kind) return fail(std::move(kind.error()));
  if (!created) return fail(std::move(created.error()));
  event.seq = *seq;
  event.turn_id = std::move(*turn);
  event.conversation_id = std::move(*conversation);
  event.message_id = std::move(*message);
  event.kind = std::move(*kind);
  event.created_at = std::move(*created);
  return event;
}

Result<std::vector<AgentEvent>> list_agent_events(const db::ManagerDb& db, std::string_view conversation_id,
                                                  std::int64_t after, std::int64_t limit) {
  // Bounds are checked before the lock is taken. A limit of 2000 passes, while 2001 and 0 are
  // refused.
  if (after < 0 || limit < 1 || limit > kMaxReplayLimit) return fail(AppError::invalid(std::string(kReplayBoundsText)));
  auto guard = db.lock();
  // The comparison is strict, so passing the last seq received continues without repeating it:
  // with rows 7, 9 and 12, after 7 and limit 1 give row 9.
  return guard->query_all(
      "SELECT seq,turn_id,conversation_id,message_id,kind,payload_json,created_at FROM agent_events "
      "WHERE conversation_id=?1 AND seq>?2 ORDER BY seq LIMIT ?3",
      {std::string(conversation_id), after, limit}, read_agent_event_row);
}

std::string agent_event_json(const AgentEvent& event) { return json::write(event); }

void emit_tool_progress_event(const std::function<void(const nlohmann::json&)>& progress, const nlohmann::json& object,
                              const credential_filter::McpCredentialFilter& filter) {
  if (!progress) return;
  std::string text;
  try {
    // The text serves just to measure the size. If writing it throws a JSON exception, the update
    // is dropped and the tool's own work goes on.
    text = json::compact_text(object);
  } catch (const nlohmann::json::exception&) {
    return;
  }
  // Measured before redaction, so an oversized object is dropped without being filtered. Exactly
  // 65,536 bytes still passes.
  if (text.size() > kMaxRelayedProgressBytes) return;
  auto redacted = credential_filter::redact_mcp_result(filter, object);
  if (!redacted) return;
  // Passes on the redacted copy; handing over object here would let the credentials through.
  progress(*redacted);
}

}  // namespace vlm::agent
