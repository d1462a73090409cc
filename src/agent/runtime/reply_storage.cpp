/*
 * Buffers a streaming reply in memory and writes it to its message row as a whole.
 * StreamedReply::add appends, flushes once the interval has passed, then records the delta; flush
 * replaces both columns with the full text so far. No timer runs here, so the last pieces may wait
 * until the owner calls flush.
 */
#include "agent/runtime/reply_storage.hpp"

namespace vlm::agent {

Status reset_streamed_reply(const EventEmitter& emitter, std::string_view turn_id, std::string_view conversation_id,
                            std::string_view message_id) {
  // Clearing and event share one transaction, and delivery waits for its success, so listeners do
  // not hear of a reset that failed.
  auto event = emitter.db.transaction([&](db::Connection& conn) -> Result<AgentEvent> {
    auto cleared = conn.execute(
        "UPDATE messages SET content='',reasoning=NULL,token_count=0 WHERE id=?1 AND conversation_id=?2 AND role='assistant'",
        {std::string(message_id), std::string(conversation_id)});
    if (!cleared) return fail(std::move(cleared.error()));
    if (*cleared == 0) return fail(AppError::not_found("助理消息"));
    return insert_agent_event(conn, turn_id, conversation_id, std::string(message_id), "reply-reset",
                              nlohmann::json::object());
  });
  if (!event) return fail(std::move(event.error()));
  deliver_agent_event(emitter, *event);
  return {};
}

Status StreamedReply::add(std::string_view text, std::string_view reasoning) {
  content_ += text;
  reasoning_ += reasoning;
  unwritten_ = true;
  // last_write_ starts at the clock's epoch, so the first piece is normally written at once. A
  // piece 100 ms later waits; one at 260 ms writes both.
  if (std::chrono::steady_clock::now() - last_write_ >= kReplyWriteInterval) {
    if (auto ok = flush(); !ok) return ok;
  }
  auto event = record_agent_event(runtime_.event_emitter, turn_id_, conversation_id_, message_id_, "delta",
                                  {{"content", std::string(text)}, {"reasoning", std::string(reasoning)}});
  if (!event) return fail(std::move(event.error()));
  return {};
}

Status StreamedReply::reset() {
  content_.clear();
  reasoning_.clear();
  unwritten_ = false;
  return reset_streamed_reply(runtime_.event_emitter, turn_id_, conversation_id_, message_id_);
}

Status StreamedReply::flush() {
  if (!unwritten_) return {};
  auto guard = runtime_.db.lock();
  auto written = guard->execute("UPDATE messages SET content=?1,reasoning=?2 WHERE id=?3",
                                {content_, reasoning_, message_id_});
  if (!written) return fail(std::move(written.error()));
  // Cleared only after a successful write, so the next flush retries a failed one.
  unwritten_ = false;
  last_write_ = std::chrono::steady_clock::now();
  return {};
}

}  // namespace vlm::agent
