/*
 * Asks a chat service for one reply and keeps trying until it has a complete one, the failure is
 * final or the caller cancels. `request_model_reply` checks the endpoint and then loops over
 * `run_attempt`, which builds the request, accepts or refuses the reply by status and content
 * type, and reads it. Streams go event by event through `read_model_stream` and
 * `apply_stream_chunk`, plain bodies through `parse_json_reply`; both fill a `ModelReply` that
 * `finish_streamed_reply` checks before its tool calls may be used. `CallState` lives across
 * attempts, so a retry knows that earlier output must be reset. What a reply may hold in memory is
 * charged to a budget made when its head is accepted.
 */
#include "model/client/model_client.hpp"

// Must stand before the include: `pcre2.h` picks its function and type names by this width, and
// the patterns and texts here are 8-bit strings.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>

#include "core/json/value.hpp"
#include "core/logging/logging.hpp"
#include "core/platform/memory_status.hpp"
#include "core/url/url.hpp"
#include "core/util/ascii_text.hpp"
#include "core/util/json_text_scan.hpp"
#include "core/util/unicode_text.hpp"
#include "core/util/utf8.hpp"
#include "records/chat_reply.hpp"
#include "storage/settings/model_base_url.hpp"
#include "web/http/client.hpp"
#include "web/http/reply_memory.hpp"
#include "web/http/sse_reader.hpp"

namespace vlm::agent {
namespace {

// Each Accept value is also the content type the reply must carry, so `run_attempt` uses one
// constant for the request header and for the check of the answer.
constexpr std::string_view kStreamAccept = "text/event-stream";
constexpr std::string_view kPlainAccept = "application/json";
// Opens the error text of a non-streamed attempt, which is made only after streams have broken, so
// the reader learns why no stream was used.
constexpr std::string_view kPlainPrefix = "模型流连续中断，非流式请求未完成。\n";
constexpr std::string_view kCutNote = "\n（错误详情超过 64 KiB，已截断）";
constexpr std::uint64_t kFallbackReplyBudget = 134217728;
// Counts interrupted streams only. After two of them every later attempt of the call asks for a
// plain JSON reply.
constexpr int kStreamsBeforePlain = 2;
// The wait doubles after each failed attempt up to the longest one: 1, 2, 4, 8, 16, then 30
// seconds each time.
constexpr std::chrono::seconds kFirstDelay{1};
constexpr std::chrono::seconds kLongestDelay{30};
// The chat request sets no time-out of its own: a model may think for many minutes before its
// first byte, and an attempt cut then would be sent (and billed) again. A service that is gone is
// found by TCP keep-alive instead: after a minute without traffic a probe every 10 s, and six
// unanswered probes (two minutes in all) end the attempt as a broken connection, which is retried.
constexpr http::KeepAlive kChatKeepAlive{
    .idle = std::chrono::seconds(60), .interval = std::chrono::seconds(10), .probes = 6};

#ifdef VLM_TEST_BUILD
// Guards `g_test_sleeper`, which a test may set while another thread is about to wait.
std::mutex g_test_mutex;
RetrySleeper g_test_sleeper;
#endif

// The pattern ignores case and its own white space, so every blank in a message is spelled `\s+`.
// All alternatives sit in one group behind `^\s*`: a text counts only when it opens with the
// phrase, not when it quotes it later. Both "This model's maximum context length is 8,192 tokens"
// and "prompt is too long: 210000 tokens > 200000 maximum" match.
const char* const kContextLengthPattern =
    R"((?ix)^\s*(?:(?:(?:(?:this|the)\s+model['’]s|the)\s+)?maximum\s+context\s+length\s+)"
    R"((?:is\s+[0-9,]+\s+tokens?\b|(?:of\s+[0-9,]+\s+tokens?\s+)?(?:has\s+been\s+)?exceeded\b))"
    R"(|(?:your\s+)?(?:input|prompt|request)(?:\s+length)?(?:\s*\([0-9,]+\s+tokens?\))?\s+)"
    R"(exceeds?\s+(?:(?:the|this)\s+)?(?:model['’]s\s+)?(?:maximum\s+context\s+length|context\s+window)\b)"
    R"(|context\s+(?:length|window|size)(?:\s+limit)?\s+(?:has\s+been\s+)?exceeded\b)"
    R"(|prompt\s+is\s+too\s+long:\s*[0-9,]+\s+tokens?\s*>\s*[0-9,]+\s+maximum\b))";

// Flat charge for one tool call in the reply's memory budget. The streamed and the plain reader
// both add it once per call.
constexpr std::uint64_t kToolCallBytes = 208;

// What parsing a JSON text may take: twice its length, 128 bytes per ",", ":" and "[" and 1 KiB
// per "{" outside strings.
std::uint64_t parse_reservation_bytes(std::string_view text) {
  // For `{"a":[1,2]}`, 11 bytes long, this gives 22 for the text, 3 x 128 for ":", "[" and ",",
  // and 1024 for the "{", 1430 in all.
  std::uint64_t bytes = 2 * static_cast<std::uint64_t>(text.size());
  // Punctuation inside strings creates no values, so a long text full of commas costs only twice
  // its length.
  util::for_each_char_outside_strings(text, [&bytes](char c) {
    if (c == ',' || c == ':' || c == '[') bytes += 128;
    if (c == '{') bytes += 1024;
  });
  return bytes;
}

// The memory a parsed value is taken to hold.
std::uint64_t json_size_estimate(const nlohmann::json& value) {
  // Numbers, booleans and null add nothing of their own; their container's charge covers them.
  // `{"total":5}` comes to 1024 + 128 + 5 = 1157. The result depends on the value alone, which
  // lets `apply_stream_chunk` release exactly what it reserved for an earlier usage report.
  if (value.is_string()) return value.get_ref<const std::string&>().size();
  std::uint64_t bytes = 0;
  if (value.is_array()) {
    for (const auto& element : value) bytes += 32 + json_size_estimate(element);
  } else if (value.is_object()) {
    bytes = 1024;
    for (const auto& [key, member] : value.items()) bytes += 128 + key.size() + json_size_estimate(member);
  }
  return bytes;
}

struct CodeDeleter {
  void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};

const pcre2_code* context_length_regex() {
  // Compiled on first use and kept for the life of the program; the language makes this
  // initialisation happen once even when threads race. The pointer is null if compiling fails, and
  // the text match then answers false.
  static const std::unique_ptr<pcre2_code, CodeDeleter> code = [] {
    int error = 0;
    PCRE2_SIZE offset = 0;
    // UTF mode makes the curly apostrophe in the pattern's character classes one character instead
    // of three separate bytes.
    return std::unique_ptr<pcre2_code, CodeDeleter>(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kContextLengthPattern),
                                                                  PCRE2_ZERO_TERMINATED, PCRE2_UTF | PCRE2_UCP, &error,
                                                                  &offset, nullptr));
  }();
  return code.get();
}

std::string pretty(const nlohmann::json& value) {
  // Invalid UTF-8 is replaced, since the default handler would throw while an error message is
  // being built.
  return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Knows two shapes of report: a non-null top-level "error", or a first choice that finished with
// "error" and carries one. The pointer leads into `value`, which must outlive it.
const nlohmann::json* find_error_object(const nlohmann::json& value) {
  if (!value.is_object()) return nullptr;
  if (auto it = value.find("error"); it != value.end() && !it->is_null()) return &*it;
  if (auto choices = value.find("choices"); choices != value.end() && choices->is_array()) {
    for (const auto& choice : *choices) {
      if (!choice.is_object()) continue;
      const auto finish = choice.find("finish_reason");
      const auto index = choice.find("index");
      const auto error = choice.find("error");
      // A choice without an index counts as the first; a report in any other choice is passed
      // over.
      const bool first = index == choice.end() || (index->is_number() && *index == 0);
      if (finish != choice.end() && *finish == "error" && first && error != choice.end() && !error->is_null()) {
        return &*error;
      }
    }
  }
  return nullptr;
}

AppError error_with_kind(bool context_length, std::string text) {
  return context_length ? AppError::context_length(std::move(text)) : AppError::other(std::move(text));
}

// A service error reported inside a reply: the whole report, or a note when it is too large.
AppError reported_error(std::string_view heading, const nlohmann::json& shown, const nlohmann::json& report) {
  // `shown` is what the user reads and `report` is what decides the kind. A stream error shows its
  // whole event but is judged by the error object inside it.
  std::string text(heading);
  const std::string detail = pretty(shown);
  // A report over the limit is left out whole, so no half of a JSON text is shown.
  if (detail.size() > kMaxErrorDetailBytes) {
    text += "（错误详情超过 64 KiB，已省略）";
  } else {
    text += "\n" + detail;
  }
  return error_with_kind(is_context_length_error(report), std::move(text));
}

}  // namespace

// Plain HTTP is allowed only to a loopback host, such as a model server on the same machine. An
// address that does not parse, or an http one without a host, is refused.
bool key_may_travel_to(std::string_view base_url) {
  const auto parsed = url::parse(base_url);
  if (!parsed) return false;
  if (parsed->scheme() != "http") return true;
  return parsed->host() && url::is_loopback(*parsed->host());
}

namespace {

// Decides what follows a failed attempt. `Final` ends the call; the other two are retried, but
// only `Interruption`, a reply that broke off after it was accepted, counts towards giving up
// streaming.
enum class FailureClass { Final, TransientSend, Interruption };

struct AttemptFailure {
  AppError error;
  // Defaults to `Final`, so a failure built from an error alone is not sent again.
  FailureClass failure_class = FailureClass::Final;
};

std::string http_failure_text(std::string_view message, const http::TransferError& error) {
  return std::string(message) + "\n" + error.detail;
}

bool transient(const http::TransferError& error) { return is_transient_http_error(error); }

// The state of one call shared by its attempts.
struct CallState {
  // Both references belong to the caller of `request_model_reply` and are valid only while that
  // call runs.
  const ModelEndpoint& endpoint;
  const ReplyHooks& hooks;
  std::stop_token cancel;
  // Set at the first output and never cleared; each later attempt copies it into `reset_pending`.
  bool output_delivered = false;
  bool reset_pending = false;

  // Hands new text to the caller. The reset is delayed until a retry really has something to show,
  // so the broken attempt's text stays visible through the wait. An event with neither text nor
  // reasoning, such as a tool call fragment, triggers nothing.
  Status deliver(std::string_view text, std::string_view reasoning) {
    if (text.empty() && reasoning.empty()) return {};
    if (reset_pending) {
      // Cleared before the hook runs, so an attempt asks for at most one reset.
      reset_pending = false;
      if (hooks.on_reset) {
        if (auto ok = hooks.on_reset(); !ok) return ok;
      }
    }
    output_delivered = true;
    if (hooks.on_delta) return hooks.on_delta(text, reasoning);
    return {};
  }
};

std::string redact(std::string text, const CallState& call) {
  return truncate_error_detail(std::move(text), call.endpoint.api_key, false);
}

// Cancellation passes unchanged and a context-length error keeps its kind, so callers can still
// tell both apart. Every other kind becomes `Other`, with the API key removed from its text.
AppError describe(const AppError& error, const CallState& call, bool plain) {
  if (error.kind() == ErrorKind::Cancelled) return error;
  const std::string prefix = plain ? std::string(kPlainPrefix) : std::string();
  if (error.kind() == ErrorKind::ContextLength) {
    return AppError::context_length(redact(prefix + error.text(), call));
  }
  return AppError::other(redact(prefix + error.display(), call));
}

// The body of a refused reply: up to 64 KiB kept, the context-length decision, the final error.
AppError refused_reply_error(std::string message, long status, const std::string& body, bool cut, const CallState& call) {
  // Takes the body as JSON if it can be read so, and as plain text otherwise. The kind is decided
  // on the body before redaction and cutting, which apply to the message alone.
  const auto parsed = json::read_json_value(body);
  bool context_length = false;
  const bool bad_request = status == 400 || status == 413;
  // A cut body is never judged, because a report that is not whole cannot be read reliably.
  if (!cut) {
    if (!parsed) {
      // Only 400 and 413 may turn free text into a context-length error; the same words under
      // status 500 stay an ordinary failure.
      context_length = bad_request && util::is_valid_utf8(body) && matches_context_length_text(body);
    } else if (status >= 200 && status < 300) {
      // A successful status comes here because of its content type, so only an explicit error
      // report inside the body counts.
      const auto* report = find_error_object(*parsed);
      context_length = report && is_context_length_error(*report);
    } else if (bad_request) {
      if (const auto* report = find_error_object(*parsed)) {
        context_length = is_context_length_error(*report);
      } else {
        const bool has_error = parsed->is_object() && parsed->contains("error") && !(*parsed)["error"].is_null();
        const bool has_choices = parsed->is_object() && parsed->contains("choices") && !(*parsed)["choices"].is_null();
        // Without "choices" the body itself is taken as the report, as in `{"message":"prompt is
        // too long: ..."}`. A body with "choices" looks like a reply, and its words prove nothing
        // about the limit.
        context_length = !has_error && !has_choices && is_context_length_error(*parsed);
      }
    }
  }
  if (!body.empty()) message += "\n" + (parsed ? pretty(*parsed) : nlohmann::json(body).get<std::string>());
  if (context_length)
    return AppError::context_length(truncate_error_detail(std::move(message), call.endpoint.api_key, false));
  // `cut` forces the truncation note even if redaction has brought the text back under the limit.
  return AppError::other(truncate_error_detail(std::move(message), call.endpoint.api_key, cut));
}

// A missing header and one with unprintable bytes both give an empty text, which the caller
// reports as missing. Bytes above 0x7e fail whether `char` is signed or not: as negative numbers
// they are below 0x20.
std::string content_type_of(const http::ResponseHead& head) {
  auto value = head.headers.first("content-type");
  if (!value) return {};
  for (const char c : *value) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return {};
  }
  return std::string(*value);
}

// Parameters, outer blanks and case do not matter: "Text/Event-Stream; charset=utf-8" matches
// "text/event-stream".
bool content_type_matches(std::string_view value, std::string_view accept) {
  std::string_view main = value.substr(0, value.find(';'));
  while (!main.empty() && (main.front() == ' ' || main.front() == '\t')) main.remove_prefix(1);
  while (!main.empty() && (main.back() == ' ' || main.back() == '\t')) main.remove_suffix(1);
  return util::equal_ignoring_ascii_case(main, accept);
}

// A reported error value as the program holds it; the reader already checked its text.
nlohmann::json raw_value(const json::RawJson& raw) {
  auto value = json::read_json_value(raw.text);
  return value ? std::move(*value) : nlohmann::json();
}

// The members are kept as raw text, so an explicit null is recognised by its spelling and treated
// like an absent one.
bool is_reported(const std::optional<json::RawJson>& value) { return value && value->text != "null"; }

}  // namespace

// Turns a whole JSON body into the same `ModelReply` a stream builds up, so one completeness check
// serves both. Error reports are looked for first, then the shape is checked, then the size is
// reserved, and only then are the strings moved. With a null `memory` nothing is reserved.
Result<ModelReply> parse_json_reply(std::string_view body, http::ReplyMemory* memory) {
  auto response = records::read_response(body);
  if (!response) {
    // A body that is not a reply may still be a service's error report.
    if (auto value = json::read_json_value(body); value) {
      if (const auto* report = find_error_object(*value)) return fail(reported_error("模型服务返回错误", *report, *report));
    }
    return fail(std::move(response.error()));
  }
  if (is_reported(response->error)) {
    const auto report = raw_value(*response->error);
    return fail(reported_error("模型服务返回错误", report, report));
  }
  if (!response->choices) return fail(AppError::invalid("模型回复缺少 choices"));
  auto& choice = (*response->choices)[0];
  auto& message = choice.message;
  if (choice.index != 0 || message.role != "assistant") return fail(AppError::invalid("模型回复不是预期的助手消息"));
  if (choice.finish_reason == "error" && is_reported(choice.error)) {
    const auto report = raw_value(*choice.error);
    return fail(reported_error("模型服务返回错误", report, report));
  }
  ModelReply reply;
  std::uint64_t bytes = 0;
  if (message.tool_calls) {
    for (const auto& call : *message.tool_calls) {
      if (call.type != "function") return fail(AppError::invalid("不支持的工具调用类型"));
      bytes += kToolCallBytes + call.id.size() + call.function.name.size() + call.function.arguments.size();
    }
  }
  // `reasoning_content` wins over `reasoning` whenever it is present; the two are never joined.
  std::string* reasoning = message.reasoning_content ? &*message.reasoning_content
                                                     : (message.reasoning ? &*message.reasoning : nullptr);
  std::optional<nlohmann::json> usage;
  if (is_reported(response->usage)) usage = raw_value(*response->usage);
  bytes += (usage ? json_size_estimate(*usage) : 0) + (message.content ? message.content->size() : 0) +
           (reasoning ? reasoning->size() : 0);
  // The whole reply is reserved before any of it is built; the reservation lasts the attempt.
  if (memory && !memory->reserve(bytes)) return fail(memory->exceeded());
  if (message.content) reply.text = std::move(*message.content);
  if (reasoning) reply.reasoning = std::move(*reasoning);
  if (message.tool_calls) {
    std::uint64_t index = 0;
    for (auto& call : *message.tool_calls) {
      // Calls are numbered from 0 in array order, in place of the index that stream fragments
      // carry.
      reply.tool_calls[index++] = ReplyToolCallParts{std::move(call.id), std::move(call.function.name),
                                                     std::move(call.function.arguments)};
    }
  }
  reply.finish_reason = std::move(choice.finish_reason);
  reply.usage = std::move(usage);
  // A plain body has no end marker, so the flag is set here; `finish_streamed_reply` would
  // otherwise refuse the reply as broken off.
  reply.ended = true;
  return reply;
}

namespace {

// The completeness check of a whole reply. A caller that wants only a finished text names its own
// error for every other ending.
std::expected<void, AttemptFailure> check_complete(const CallState& call, const ModelReply& reply, bool plain) {
  // With the caller's own error set, only an ended reply with "stop" and no tool calls passes.
  // That error is returned as it stands, without the prefix `describe` would add.
  if (call.hooks.incomplete_reply_error && (!reply.ended || reply.finish_reason != "stop" || !reply.tool_calls.empty())) {
    return std::unexpected(AttemptFailure{*call.hooks.incomplete_reply_error});
  }
  if (auto ok = finish_streamed_reply(reply); !ok) return std::unexpected(AttemptFailure{describe(ok.error(), call, plain)});
  return {};
}

// One attempt: send, accept or refuse the reply, read it.
std::expected<ModelReply, AttemptFailure> run_attempt(CallState& call, const nlohmann::json& messages,
                                                      const nlohmann::json& tools, bool streamed) {
  // The handler's functions capture the locals below by reference and fill them during
  // `http::perform`. Afterwards the outcome is sorted in order: cancellation, a refusal by the
  // handler, no reply at all, a broken error body, a broken reply. `Final` is the result unless a
  // branch names another class.
  const std::string_view accept = streamed ? kStreamAccept : kPlainAccept;
  http::Request request;
  request.method = "POST";
  request.url = chat_completions_url(call.endpoint.base_url);
  request.headers.add("Accept", std::string(accept));
  request.headers.add("content-type", "application/json");
  if (call.endpoint.api_key) request.headers.add("authorization", "Bearer " + *call.endpoint.api_key, true);
  request.body = chat_request_body(call.endpoint, messages, tools, streamed);

  http::ClientOptions options;
  options.keep_alive = kChatKeepAlive;
  options.proxy = http::ProxyMode::Environment;

  ModelReply reply;
  std::optional<std::string> refusal;  // the refusal message; the body is then gathered
  long status = 0;
  std::string body;
  bool cut = false;
  // Fixed when the reply is accepted, from what the machine can spare at that moment.
  std::optional<http::ReplyMemory> memory;
  std::optional<http::SseReader> reader;
  // The caller's own refusal of the reply, passed on as it stands.
  std::optional<AppError> hook_error;

  http::ResponseHandler handler;
  handler.on_head = [&](const http::ResponseHead& head) -> Status {
    status = head.status;
    if (status < 200 || status >= 300) {
      // Success is returned although the reply is refused, so the body still arrives and its
      // explanation can join the error.
      refusal = "模型服务请求失败 (HTTP " + std::to_string(status) + ")";
      return {};
    }
    const std::string type = content_type_of(head);
    // A web page served with status 200 is caught here, before its bytes could be taken for a
    // model reply.
    if (type.empty() || !content_type_matches(type, accept)) {
      refusal = "模型服务未返回 " + std::string(streamed ? "SSE 流" : "JSON 响应") + " (HTTP " + std::to_string(status) +
                ", Content-Type = " + (type.empty() ? std::string("缺失") : type) + ")";
      return {};
    }
    memory.emplace(platform::memory_budget(kFallbackReplyBudget), AppError::invalid(std::string(kReplyMemoryText)));
    if (streamed) reader.emplace(*memory, http::SseLines::DataOnly);
    return {};
  };
  handler.on_body = [&](std::string_view chunk) -> Status {
    if (call.cancel.stop_requested()) return fail(AppError::cancelled());
    if (refusal) {
      // Only the first 64 KiB of a refusal are kept; reading stops at the first piece that does
      // not fit.
      const std::size_t room = kMaxErrorDetailBytes - std::min(kMaxErrorDetailBytes, body.size());
      // With 65,000 of 65,536 bytes kept and a piece of 1,000, the room is 536: that much is
      // stored and the transfer ends.
      if (chunk.size() > room) {
        body.append(chunk.substr(0, room));
        cut = true;
        // This text is never shown. It only stops the transfer, and `refusal && cut` after
        // `perform` recognises it.
        return fail(AppError::other("cut"));
      }
      body.append(chunk);
      return {};
    }
    // Past the refusal check the head was accepted, so the memory budget exists, and for a stream
    // the reader does too.
    if (!streamed) return http::check_reply_memory(*memory, body, chunk);
    auto fed = read_model_stream(*reader, *memory, reply, chunk, call.cancel,
                                 [&](std::string_view text, std::string_view reasoning) -> Status {
                                   auto delivered = call.deliver(text, reasoning);
                                   // Kept apart because `perform` reports every handler failure
                                   // alike; this one must reach the caller unchanged, without
                                   // prefix or change of kind.
                                   if (!delivered) hook_error = delivered.error();
                                   return delivered;
                                 });
    return fed;
  };
  // Past the end marker nothing more of the stream is read; what little may follow it (the
  // body's own end) is left to the client, which keeps the connection for the next request.
  handler.enough = [&] { return reply.ended; };

  auto performed = http::perform(options, request, handler, call.cancel);
  const bool plain = !streamed;
  if (!performed) {
    const auto& error = performed.error();
    if (error.failure == http::TransferFailure::Cancelled) return std::unexpected(AttemptFailure{AppError::cancelled()});
    if (error.failure == http::TransferFailure::Refused && error.refusal) {
      if (error.refusal->kind() == ErrorKind::Cancelled) return std::unexpected(AttemptFailure{AppError::cancelled()});
      if (hook_error) return std::unexpected(AttemptFailure{std::move(*hook_error)});
      if (refusal && cut) {
        // The refused body was cut at 64 KiB.
      } else {
        return std::unexpected(AttemptFailure{describe(*error.refusal, call, plain)});
      }
    } else if (!error.head_received) {
      // No head arrived, so the service may not even have been reached. A transient failure is
      // retried but says nothing against streaming, so it does not count as an interruption.
      std::string text = http_failure_text("无法连接模型服务", error);
      if (plain) text = std::string(kPlainPrefix) + text;
      return std::unexpected(AttemptFailure{AppError::other(redact(std::move(text), call)),
                                            transient(error) ? FailureClass::TransientSend : FailureClass::Final});
    } else if (refusal) {
      // The part of the error body that did arrive is passed as cut, so it is never judged a
      // context-length error.
      return std::unexpected(
          AttemptFailure{refused_reply_error((plain ? std::string(kPlainPrefix) : std::string()) + *refusal + "\n" +
                                                 http_failure_text("读取错误响应失败", error),
                                             status, body, true, call)});
    } else {
      const std::string heading = streamed ? "模型流连接中断" : "读取模型响应失败";
      std::string text = http_failure_text(heading, error);
      if (plain) text = std::string(kPlainPrefix) + text;
      return std::unexpected(AttemptFailure{AppError::other(redact(std::move(text), call)),
                                            transient(error) ? FailureClass::Interruption : FailureClass::Final});
    }
  }
  // Also reached from the cut case above, where the transfer was stopped on purpose.
  if (refusal) {
    return std::unexpected(AttemptFailure{
        refused_reply_error((plain ? std::string(kPlainPrefix) : std::string()) + *refusal, status, body, cut, call)});
  }
  if (streamed) {
    // The connection closed in good order but no end marker came. That is handled like a broken
    // stream, with a retry even if text was already delivered.
    if (!reply.ended) {
      return std::unexpected(AttemptFailure{AppError::other("模型流提前结束，未执行工具调用"), FailureClass::Interruption});
    }
    if (auto ok = check_complete(call, reply, false); !ok) return std::unexpected(std::move(ok.error()));
    return reply;
  }
  // Room for the parsed tree is reserved before parsing, so a body that would not fit is refused
  // while it is still only text.
  http::ReplyReservation parse_room(*memory, parse_reservation_bytes(body));
  if (!parse_room.held()) return std::unexpected(AttemptFailure{describe(memory->exceeded(), call, true)});
  auto parsed = parse_json_reply(body, &*memory);
  if (!parsed) return std::unexpected(AttemptFailure{describe(parsed.error(), call, true)});
  if (auto ok = check_complete(call, *parsed, true); !ok) return std::unexpected(std::move(ok.error()));
  // Reasoning alone is not an answer here: a plain reply needs text or at least one tool call.
  if (parsed->text.empty() && parsed->tool_calls.empty()) {
    return std::unexpected(AttemptFailure{describe(AppError::invalid("模型未返回回复正文或工具调用"), call, true)});
  }
  // Asked once more before delivery, so a call cancelled while the body was being parsed shows no
  // text.
  if (call.cancel.stop_requested()) return std::unexpected(AttemptFailure{AppError::cancelled()});
  if (auto ok = call.deliver(parsed->text, parsed->reasoning); !ok) return std::unexpected(AttemptFailure{ok.error()});
  return std::move(*parsed);
}

// Waits for `delay` unless the call is cancelled first.
bool wait_cancellable(std::chrono::milliseconds delay, std::stop_token cancel) {
#ifdef VLM_TEST_BUILD
  {
    std::unique_lock lock(g_test_mutex);
    if (g_test_sleeper) {
      // Copied under the lock and run without it, so a long test wait does not block
      // `set_retry_sleeper`.
      auto sleeper = g_test_sleeper;
      lock.unlock();
      return sleeper(delay, cancel) && !cancel.stop_requested();
    }
  }
#endif
  std::mutex mutex;
  std::condition_variable_any woken;
  std::unique_lock lock(mutex);
  // Nothing notifies the condition and its predicate is always false, so only the time-out or the
  // stop request ends the wait. The stop token must then be asked which of them it was.
  return !woken.wait_for(lock, cancel, delay, [] { return false; }) && !cancel.stop_requested();
}

}  // namespace

#ifdef VLM_TEST_BUILD
void set_retry_sleeper(RetrySleeper sleeper) {
  std::lock_guard lock(g_test_mutex);
  g_test_sleeper = std::move(sleeper);
}
#endif

bool is_transient_http_error(const http::TransferError& error) { return error.transient; }

std::string chat_completions_url(std::string_view base_url) {
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  // Trailing slashes are gone by now, so bases ending in "/v1" and "/v1//" both give
  // "/v1/chat/completions".
  return std::string(base_url) + "/chat/completions";
}

// Writes the object by hand, which fixes the order of its members; values from outside go through
// `write_compact`, which quotes and escapes them.
std::string chat_request_body(const ModelEndpoint& endpoint, const nlohmann::json& messages, const nlohmann::json& tools,
                              bool streamed) {
  std::string out = "{\"model\":";
  json::write_compact(nlohmann::json(endpoint.model), out);
  out += ",\"messages\":";
  json::write_compact(messages, out);
  // `include_usage` asks the service to report token usage in the stream, which it otherwise
  // leaves out; `apply_stream_chunk` stores that report.
  out += streamed ? ",\"stream\":true,\"stream_options\":{\"include_usage\":true}" : ",\"stream\":false";
  if (endpoint.reasoning_effort) {
    out += ",\"reasoning_effort\":\"";
    // The name is looked up by the enum's numeric value, so the table of names must keep the order
    // of the enumerators.
    out += json::Enum<settings::ReasoningEffort>::names[static_cast<std::size_t>(*endpoint.reasoning_effort)];
    out += "\"";
  }
  // An empty tool list is left out rather than sent as `[]`.
  if (tools.is_array() && !tools.empty()) {
    out += ",\"tools\":";
    json::write_compact(tools, out);
  }
  out += "}";
  return out;
}

// Adds one event to the reply and returns only what that event brought: text first, reasoning
// second. Tool call fragments go into the reply but are not returned, since they mean nothing
// until they are whole.
Result<std::pair<std::string, std::string>> apply_stream_chunk(ModelReply& reply, std::string_view data,
                                                               http::ReplyMemory* memory) {
  if (reply.ended) return fail(AppError::invalid("SSE 在结束后继续发送数据"));
  // Tested before parsing, because the end marker is not JSON.
  if (util::trim_white_space(data) == "[DONE]") {
    reply.ended = true;
    return std::pair<std::string, std::string>{};
  }
  std::optional<http::ReplyReservation> parse_room;
  if (memory) {
    // Reserved for this event's parsed tree only; what the reply keeps is charged separately as it
    // is appended.
    parse_room.emplace(*memory, parse_reservation_bytes(data));
    if (!parse_room->held()) return fail(memory->exceeded());
  }
  auto append = [&](std::string& target, const std::string& piece) -> Status {
    if (!memory) {
      target += piece;
      return {};
    }
    return http::check_reply_memory(*memory, target, piece);
  };
  auto parsed = json::read_json_value(data);
  if (!parsed) return fail(AppError::json(parsed.error().display()));
  if (const auto* report = find_error_object(*parsed)) return fail(reported_error("模型服务返回流式错误", *parsed, *report));
  if (!parsed->is_object()) return fail(AppError::invalid("模型流事件必须为 JSON 对象"));
  auto choices = parsed->find("choices");
  if (choices != parsed->end() && !choices->is_null() && !choices->is_array()) {
    return fail(AppError::invalid("模型流事件的 choices 不是数组"));
  }
  if (auto usage = parsed->find("usage"); usage != parsed->end() && !usage->is_null()) {
    if (memory) {
      // A later usage report replaces the earlier one, so the old charge is given back first and
      // only one report is counted at a time.
      if (reply.usage) memory->release(json_size_estimate(*reply.usage));
      if (!memory->reserve(json_size_estimate(*usage))) return fail(memory->exceeded());
    }
    reply.usage = *usage;
  }
  std::pair<std::string, std::string> pieces;
  // An event may carry usage and no choices; it ends here with two empty pieces.
  if (choices == parsed->end() || choices->is_null()) return pieces;
  for (const auto& choice : *choices) {
    if (!choice.is_object()) continue;
    // Only the first choice is followed. One without an index counts as the first, as in
    // `find_error_object`.
    if (auto index = choice.find("index"); index != choice.end() && index->is_number_integer() && *index > 0) continue;
    const auto delta = choice.value("delta", nlohmann::json());
    if (delta.is_object()) {
      if (auto content = delta.find("content"); content != delta.end() && content->is_string()) {
        if (auto ok = append(reply.text, content->get_ref<const std::string&>()); !ok) return fail(std::move(ok.error()));
        pieces.first += content->get_ref<const std::string&>();
      }
      // One field per event at most, so a service that sends its reasoning under both names does
      // not have it doubled.
      const nlohmann::json* reasoning = nullptr;
      if (auto r = delta.find("reasoning_content"); r != delta.end() && r->is_string()) {
        reasoning = &*r;
      } else if (auto r2 = delta.find("reasoning"); r2 != delta.end() && r2->is_string()) {
        reasoning = &*r2;
      }
      if (reasoning) {
        if (auto ok = append(reply.reasoning, reasoning->get_ref<const std::string&>()); !ok) {
          return fail(std::move(ok.error()));
        }
        pieces.second += reasoning->get_ref<const std::string&>();
      }
      if (auto calls = delta.find("tool_calls"); calls != delta.end() && calls->is_array()) {
        for (const auto& call : *calls) {
          auto index = call.is_object() ? call.find("index") : call.end();
          // The index is what joins the fragments of one call, so a fragment without a usable one
          // fails the reply instead of being attached by guess.
          if (!call.is_object() || index == call.end() || !index->is_number_integer() || *index < 0) {
            return fail(AppError::invalid("tool_calls index 无效"));
          }
          const auto key = index->get<std::uint64_t>();
          // Charged once per call, when its index first appears. This must come before the `[]`
          // below, which creates the entry and would make it look known.
          if (memory && !reply.tool_calls.contains(key) && !memory->reserve(kToolCallBytes)) return fail(memory->exceeded());
          auto& target = reply.tool_calls[key];
          // The first non-empty ID stays and repeats are ignored, while names and arguments are
          // joined: `{"a"` followed by `:1}` gives `{"a":1}`.
          if (auto id = call.find("id");
              id != call.end() && id->is_string() && !id->get_ref<const std::string&>().empty() && target.id.empty()) {
            target.id = *id;
          }
          if (auto function = call.find("function"); function != call.end() && function->is_object()) {
            if (auto name = function->find("name"); name != function->end() && name->is_string()) {
              if (auto ok = append(target.name, name->get_ref<const std::string&>()); !ok)
                return fail(std::move(ok.error()));
            }
            if (auto arguments = function->find("arguments"); arguments != function->end() && arguments->is_string()) {
              if (auto ok = append(target.arguments, arguments->get_ref<const std::string&>()); !ok) {
                return fail(std::move(ok.error()));
              }
            }
          }
        }
      }
    }
    // Null values in earlier events are passed over; the last text given is the one that counts.
    if (auto finish = choice.find("finish_reason"); finish != choice.end() && finish->is_string()) {
      reply.finish_reason = *finish;
    }
  }
  return pieces;
}

Status read_model_stream(http::SseReader& reader, http::ReplyMemory& memory, ModelReply& reply, std::string_view chunk,
                         std::stop_token cancel, const StreamDelivery& deliver) {
  return reader.feed_checked(chunk, [&](const http::SseEvent& event) -> Status {
    // One chunk may hold several events. Those after the end marker are dropped quietly here,
    // whereas `apply_stream_chunk` would report them as an error.
    if (reply.ended) return {};
    if (!util::is_valid_utf8(event.data)) return fail(AppError::invalid(std::string(http::kSseUtf8Text)));
    // Asked before each event, so cancellation takes effect in the middle of a large chunk too.
    if (cancel.stop_requested()) return fail(AppError::cancelled());
    auto pieces = apply_stream_chunk(reply, event.data, &memory);
    if (!pieces) return fail(std::move(pieces.error()));
    return deliver(pieces->first, pieces->second);
  });
}

// Decides whether a reply may be acted on. The finish reason and the tool calls must agree: "stop"
// with none, "tool_calls" with at least one. Any other reason, such as "length", or none at all is
// refused, because the arguments may have been cut short.
Status finish_streamed_reply(const ModelReply& reply) {
  if (!reply.ended) return fail(AppError::invalid("模型流意外断开，工具不会执行"));
  if (reply.finish_reason == "stop") {
    if (!reply.tool_calls.empty()) return fail(AppError::invalid("工具调用未完整结束"));
  } else if (reply.finish_reason == "tool_calls") {
    if (reply.tool_calls.empty()) return fail(AppError::invalid("工具调用未完整结束"));
  } else {
    return fail(AppError::invalid(
        "模型回复未完整结束，工具不会执行 (finish_reason = " + reply.finish_reason.value_or("缺失") + ")"));
  }
  std::vector<std::string_view> ids;
  for (const auto& [index, call] : reply.tool_calls) {
    // Limits are in bytes: 1 to 256 for an ID and 1 to 128 for a name. IDs must be unique within
    // the reply, or a tool result could not be assigned to its call.
    if (call.id.empty() || call.id.size() > 256 || std::ranges::find(ids, call.id) != ids.end() || call.name.empty() ||
        call.name.size() > 128) {
      return fail(AppError::invalid("工具调用缺少或重复 ID/名称"));
    }
    ids.push_back(call.id);
    // Parsed only as a check; the reply keeps the argument text. An array or a bare number is
    // valid JSON but is refused below.
    auto arguments = json::read_json_value(call.arguments);
    if (!arguments) return fail(AppError::json(arguments.error().display()));
    if (!arguments->is_object()) return fail(AppError::invalid("工具参数必须为 JSON 对象"));
  }
  return {};
}

bool matches_context_length_text(std::string_view text) {
  const pcre2_code* code = context_length_regex();
  if (!code) return false;
  std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> match(
      pcre2_match_data_create_from_pattern(code, nullptr), &pcre2_match_data_free);
  // The length is passed because a `string_view` need not end in a zero byte. Negative results
  // cover both "no match" and errors such as invalid UTF-8, so each of them means false.
  const int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, match.get(), nullptr);
  return rc >= 0;
}

// Looks at the machine-readable codes first and at the wording last. In
// `{"code":400,"message":"..."}` the number matches no code, so the message decides.
bool is_context_length_error(const nlohmann::json& value) {
  if (value.is_object()) {
    for (const char* key : {"code", "type", "error_type"}) {
      if (auto it = value.find(key); it != value.end() && *it == "context_length_exceeded") return true;
    }
    if (auto metadata = value.find("metadata"); metadata != value.end() && metadata->is_object()) {
      if (auto it = metadata->find("error_type"); it != metadata->end() && *it == "context_length_exceeded") return true;
    }
  }
  // Some reports are a bare string instead of an object, and then the string itself is the
  // message.
  if (value.is_string()) return matches_context_length_text(value.get_ref<const std::string&>());
  if (value.is_object()) {
    if (auto message = value.find("message"); message != value.end() && message->is_string()) {
      return matches_context_length_text(message->get_ref<const std::string&>());
    }
  }
  return false;
}

std::string truncate_error_detail(std::string text, const std::optional<std::string>& secret, bool always_mark) {
  auto replace_all = [&](const std::string& needle) {
    if (needle.empty()) return;
    // The search goes on 10 bytes further, the length of "[REDACTED]". A key such as "RED" would
    // otherwise be found again inside its own replacement and the loop would never end.
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 10)) {
      text.replace(at, needle.size(), "[REDACTED]");
    }
  };
  // Redaction comes before cutting, or a key lying across the limit would leave its first part in
  // the text.
  if (secret && !secret->empty()) {
    std::string escaped;
    json::write_compact(nlohmann::json(*secret), escaped);
    // The quotes are dropped to get the key as it looks inside printed JSON: the key `a"b` appears
    // there as `a\"b`. The raw form is searched afterwards if it differs.
    escaped = escaped.substr(1, escaped.size() - 2);
    replace_all(escaped);
    if (escaped != *secret) replace_all(*secret);
  }
  if (!always_mark && text.size() <= kMaxErrorDetailBytes) return text;
  // The cut moves back to the start of a UTF-8 character. If a three-byte character begins at
  // 65,535, the byte at 65,536 is a continuation byte, so the text ends at 65,535. The note is
  // added afterwards and may take the result past the limit.
  std::size_t cut = std::min(text.size(), kMaxErrorDetailBytes);
  while (cut > 0 && cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  return text + std::string(kCutNote);
}

// All checks come before the first attempt, so a bad address, an empty model name or a key that
// may not be sent never causes a request. There is no limit on the number of retries: the loop
// ends with a reply, a `Final` failure or cancellation.
Result<ModelReply> request_model_reply(const ModelEndpoint& endpoint, const nlohmann::json& messages,
                                       const nlohmann::json& tools, std::stop_token cancel, const ReplyHooks& hooks) {
  if (auto ok = settings::validate_model_base_url(endpoint.base_url); !ok) return fail(std::move(ok.error()));
  if (util::trim_white_space(endpoint.model).empty()) return fail(AppError::invalid(std::string(kSelectModelText)));
  // A key sent over plain HTTP would cross the network readable by anyone on the way.
  if (endpoint.api_key && !key_may_travel_to(endpoint.base_url)) {
    return fail(AppError::invalid(std::string(kKeyOverPlainHttpText)));
  }
  CallState call{endpoint, hooks, cancel};
  int interruptions = 0;
  std::chrono::milliseconds delay = kFirstDelay;
  std::uint64_t attempt_counter = 0;
  for (;;) {
    // Set anew for every attempt, so each retry that produces output first clears what earlier
    // attempts showed.
    call.reset_pending = call.output_delivered;
    if (cancel.stop_requested()) return fail(AppError::cancelled());
    // Stream broken, stream broken, then plain: the third attempt sees two interruptions. Failures
    // to connect in between do not move the count.
    const bool streamed = interruptions < kStreamsBeforePlain;
    auto outcome = run_attempt(call, messages, tools, streamed);
    if (outcome) return std::move(*outcome);
    auto& failure = outcome.error();
    if (failure.failure_class == FailureClass::Final) return fail(std::move(failure.error));
    if (failure.failure_class == FailureClass::Interruption && streamed) ++interruptions;
    // The counter serves the log line alone; it stops at its highest value instead of wrapping to
    // 0.
    if (attempt_counter < UINT64_MAX) ++attempt_counter;
    logging::log(logging::Level::Warn, "velmora_lib::agent::client",
                 "模型连接中断，第 " + std::to_string(attempt_counter) + " 次重试: " + failure.error.display(),
                 {{"delay", std::to_string(delay.count()) + "ms"}});
    if (!wait_cancellable(delay, cancel)) return fail(AppError::cancelled());
    // The delay is never set back within a call, even after an attempt that delivered output.
    delay = std::min<std::chrono::milliseconds>(delay * 2, kLongestDelay);
  }
}

}  // namespace vlm::agent
