// What must hold for any bytes a model service sends, shared by the reply fuzzers and by the test
// that replays the inputs they found: the streamed reply read in uneven chunks gives the same
// outcome as read in one piece, and the plain reply either reads or fails with an error, never
// an exception. Each check answers whether its rules held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error/app_error.hpp"
#include "model/client/model_client.hpp"
#include "records/chat_reply.hpp"
#include "web/http/reply_memory.hpp"
#include "web/http/sse_reader.hpp"

namespace vlm::fuzz_checks {

// Far more than any fuzz input, so that no outcome depends on how a chunking grew the buffers.
inline constexpr std::uint64_t kReplyBudget = 64ull * 1024 * 1024;

struct StreamOutcome {
  std::optional<std::string> error;  // the display text of the failure
  agent::ModelReply reply;
  std::string delivered_text;
  std::string delivered_reasoning;
};

inline StreamOutcome read_stream(std::string_view body, std::size_t chunk) {
  StreamOutcome out;
  http::ReplyMemory memory(kReplyBudget, AppError::invalid(std::string(agent::kReplyMemoryText)));
  http::SseReader reader(memory);
  const auto deliver = [&](std::string_view text, std::string_view reasoning) -> Status {
    out.delivered_text += text;
    out.delivered_reasoning += reasoning;
    return {};
  };
  for (std::size_t at = 0; at < body.size() && !out.reply.ended; at += chunk) {
    auto fed = agent::read_model_stream(reader, memory, out.reply, body.substr(at, chunk), {}, deliver);
    if (!fed) {
      out.error = fed.error().display();
      return out;
    }
  }
  if (auto done = agent::finish_streamed_reply(out.reply); !done) out.error = done.error().display();
  return out;
}

// `data[0]` chooses the chunk size; the rest is the body of a streamed reply.
inline bool check_streamed_reply(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return true;
  const std::size_t chunk = 1 + data[0] % 13;
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  const StreamOutcome whole = read_stream(body, body.size() + 1);
  const StreamOutcome pieces = read_stream(body, chunk);
  if (whole.error != pieces.error) return false;
  if (whole.reply.text != pieces.reply.text || whole.reply.reasoning != pieces.reply.reasoning) return false;
  if (whole.reply.tool_calls.size() != pieces.reply.tool_calls.size()) return false;
  // What reached the caller of a reply read to its end is what the reply holds.
  if (whole.error) return true;
  if (whole.delivered_text != whole.reply.text || whole.delivered_reasoning != whole.reply.reasoning) return false;
  return true;
}

// The body of a plain reply.
inline bool check_plain_reply(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  http::ReplyMemory memory(kReplyBudget, AppError::invalid(std::string(agent::kReplyMemoryText)));
  auto reply = agent::parse_json_reply(body, &memory);
  if (!reply) return !reply.error().text().empty();
  // A reply that reads is one the strict reader takes, with one assistant choice.
  auto record = records::read_response(body);
  if (!record || !record->choices) return false;
  if ((*record->choices)[0].message.role != "assistant" || !reply->ended) return false;
  (void)agent::finish_streamed_reply(*reply);
  return true;
}

}  // namespace vlm::fuzz_checks
