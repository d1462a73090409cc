// Keeps the stored assistant message current while its reply streams in: every piece of text is
// announced as a "delta" event at once, while the row itself is rewritten at most every 250 ms
// and always before any other write to it, so a long reply does not cost one full rewrite of the
// message per piece.
#pragma once

#include <chrono>
#include <string>

#include "agent/runtime/runtime.hpp"

namespace vlm::agent {

inline constexpr std::chrono::milliseconds kReplyWriteInterval{250};

// Empties the stored text of an assistant message and records "reply-reset"; NotFound
// "助理消息" when the message is not an assistant message of the conversation.
Status reset_streamed_reply(const EventEmitter& emitter, std::string_view turn_id, std::string_view conversation_id,
                            std::string_view message_id);

class StreamedReply {
 public:
  StreamedReply(const AgentRuntime& runtime, std::string turn_id, std::string conversation_id, std::string message_id)
      : runtime_(runtime),
        turn_id_(std::move(turn_id)),
        conversation_id_(std::move(conversation_id)),
        message_id_(std::move(message_id)) {}

  // One piece of the reply: stored (within the interval) and announced.
  Status add(std::string_view text, std::string_view reasoning);
  // The model call is sent again: the partial reply is cleared and "reply-reset" recorded.
  Status reset();
  // Writes text that is not stored yet; run before any other write to the message.
  Status flush();

 private:
  const AgentRuntime& runtime_;
  std::string turn_id_;
  std::string conversation_id_;
  std::string message_id_;
  std::string content_;
  std::string reasoning_;
  bool unwritten_ = false;
  std::chrono::steady_clock::time_point last_write_{};
};

}  // namespace vlm::agent
