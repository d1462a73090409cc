// The model client: one chat-completions call to an OpenAI-compatible service, streamed as
// server-sent events while streams hold, with transient failures retried (1, 2, 4, ... 30 s,
// cancellable), a plain request after two broken streams, every reply bounded by the machine's
// free memory, context-length refusals as their own error kind, and the API key kept out of
// every text. Touches the network.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error/app_error.hpp"
#include "storage/settings/reasoning_effort.hpp"

namespace vlm::http {
struct TransferError;
class ReplyMemory;
class SseReader;
}  // namespace vlm::http

namespace vlm::agent {

struct ModelEndpoint {
  std::string base_url;
  std::string model;
  std::optional<std::string> api_key;
  std::optional<settings::ReasoningEffort> reasoning_effort;
};

struct ReplyToolCallParts {
  std::string id;
  std::string name;
  std::string arguments;
};

struct ModelReply {
  std::string text;
  std::string reasoning;
  std::map<std::uint64_t, ReplyToolCallParts> tool_calls;  // by the service's index
  std::optional<std::string> finish_reason;
  std::optional<nlohmann::json> usage;
  bool ended = false;  // the end marker was applied
};

// What the caller does with the reply while it arrives. `on_reset` runs before the first piece
// of an attempt when an earlier attempt already delivered output.
struct ReplyHooks {
  std::function<Status(std::string_view text, std::string_view reasoning)> on_delta;
  std::function<Status()> on_reset;
  // When set, a reply that does not end as a finished text (finish reason "stop", no tool calls)
  // ends the call with this error instead of the usual completeness errors.
  std::optional<AppError> incomplete_reply_error;
};

inline constexpr std::string_view kSelectModelText = "请先在设置中选择模型";
inline constexpr std::string_view kKeyOverPlainHttpText = "API Key 只能通过 HTTPS 发送（本机回环地址除外）";
inline constexpr std::size_t kMaxErrorDetailBytes = 65536;

// Whether a key may go to this base URL: always over HTTPS, over plain HTTP only to this machine
// (a loopback address or "localhost"), since anyone on the way could read it.
bool key_may_travel_to(std::string_view base_url);

// Sends attempts until one yields a complete reply, a final failure occurs or `cancel` fires.
Result<ModelReply> request_model_reply(const ModelEndpoint& endpoint, const nlohmann::json& messages,
                                       const nlohmann::json& tools, std::stop_token cancel, const ReplyHooks& hooks);

// The compact request body: model, messages, stream, stream_options, reasoning_effort, tools.
std::string chat_request_body(const ModelEndpoint& endpoint, const nlohmann::json& messages, const nlohmann::json& tools,
                              bool streamed);
// The base URL without its trailing slashes, followed by "/chat/completions".
std::string chat_completions_url(std::string_view base_url);

inline constexpr std::string_view kReplyMemoryText = "模型回复超出本机可安全处理的内存，未执行工具调用";

// Merges one event's data into the reply; returns its text and reasoning pieces. With `memory`,
// every byte the reply gains, and the parse of the event, count against that budget.
Result<std::pair<std::string, std::string>> apply_stream_chunk(ModelReply& reply, std::string_view data,
                                                               http::ReplyMemory* memory = nullptr);
// Feeds one body chunk of a streamed attempt through `reader` into `reply`: each event is checked
// (UTF-8, cancellation), merged, and its pieces handed to `deliver`, whose error ends the feed.
// Events after the end marker are not applied.
using StreamDelivery = std::function<Status(std::string_view text, std::string_view reasoning)>;
Status read_model_stream(http::SseReader& reader, http::ReplyMemory& memory, ModelReply& reply, std::string_view chunk,
                         std::stop_token cancel, const StreamDelivery& deliver);
// Reads the body of a plain attempt with the strict reply reader: the service's reported error,
// the single assistant choice, "function" tool calls only, and the whole reply reserved in
// `memory` before it is built. The completeness check is the caller's.
Result<ModelReply> parse_json_reply(std::string_view body, http::ReplyMemory* memory = nullptr);
// The completeness check a reply passes before any of its tools may run.
Status finish_streamed_reply(const ModelReply& reply);

bool is_context_length_error(const nlohmann::json& value);
bool matches_context_length_text(std::string_view text);
// Replaces the key (and its JSON-escaped form) with "[REDACTED]" and bounds the text to 64 KiB.
std::string truncate_error_detail(std::string text, const std::optional<std::string>& secret, bool always_mark);

// A failure of the HTTP layer that a later attempt may not meet again (a refused or reset
// connection, a time-out or stall, a reply closed early, a temporary name-lookup failure); a
// proxy's refusal of the tunnel is none of them.
bool is_transient_http_error(const http::TransferError& error);

#ifdef VLM_TEST_BUILD
// Test builds only: waits between attempts go through `sleeper` (false: cancelled); none restores
// the real wait.
using RetrySleeper = std::function<bool(std::chrono::milliseconds, std::stop_token)>;
void set_retry_sleeper(RetrySleeper sleeper);
#endif

}  // namespace vlm::agent
