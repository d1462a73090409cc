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

#include "error/app_error.hpp"
#include "settings/reasoning_effort.hpp"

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
};

inline constexpr std::string_view kSelectModelText = "请先在设置中选择模型";
inline constexpr std::string_view kKeyOverPlainHttpText = "API Key 只能通过 HTTPS 发送（本机回环地址除外）";
inline constexpr std::size_t kMaxErrorDetailBytes = 65536;

// Sends attempts until one yields a complete reply, a final failure occurs or `cancel` fires.
Result<ModelReply> request_model_reply(const ModelEndpoint& endpoint, const nlohmann::json& messages,
                                       const nlohmann::json& tools, std::stop_token cancel, const ReplyHooks& hooks);

// The compact request body: model, messages, stream, stream_options, reasoning_effort, tools.
std::string chat_request_body(const ModelEndpoint& endpoint, const nlohmann::json& messages,
                              const nlohmann::json& tools, bool streamed);
// The base URL without its trailing slashes, followed by "/chat/completions".
std::string chat_completions_url(std::string_view base_url);

// Merges one event's data into the reply; returns its text and reasoning pieces.
Result<std::pair<std::string, std::string>> apply_stream_chunk(ModelReply& reply, std::string_view data);
// The completeness check a reply passes before any of its tools may run.
Status finish_streamed_reply(const ModelReply& reply);

bool is_context_length_error(const nlohmann::json& value);
bool matches_context_length_text(std::string_view text);
// Replaces the key (and its JSON-escaped form) with "[REDACTED]" and bounds the text to 64 KiB.
std::string truncate_error_detail(std::string text, const std::optional<std::string>& secret, bool always_mark);

#ifdef VLM_TEST_BUILD
// Test builds only: scales the waits between attempts (1.0 = as shipped).
void set_retry_delay_scale(double scale);
#endif

}  // namespace vlm::agent
