// A chat-completions service on 127.0.0.1 for tests of the model client and the agent: each
// POST to <base>/chat/completions takes the next scripted reply (server-sent event deltas with
// text, reasoning and tool-call pieces, finish reasons and usage; a plain JSON reply; an error
// status with its body; a wrong content type; a stream that breaks off mid-body; silence) and
// every request is recorded with its headers and body. With no reply left, it answers 500. The
// HTTPS form serves a certificate of the test CA.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fakes/http_fake.hpp"

namespace vlm::testing {

struct RecordedRequest {
  std::string method;
  std::string path;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

struct ScriptedReply {
  int status = 200;
  std::string content_type = "text/event-stream";
  // Streamed replies: each entry is one event's data (a JSON text, or "[DONE]").
  std::vector<std::string> events;
  // Replies that are not streamed: the whole body.
  std::optional<std::string> body;
  // After this many events the stream waits until release() (or the client goes away).
  std::optional<std::size_t> hold_after;
  // The longest such wait; the default suits a test that only waits for the hold itself, a test
  // that works in the window meanwhile (pictures on a loaded machine) asks for longer.
  std::optional<std::chrono::seconds> hold_limit;
  // After the events the connection is dropped without finishing the body.
  bool close_mid_body = false;
  // Nothing is sent for this long before the reply starts.
  std::chrono::milliseconds silence{0};
  // When set, the reply is built from the request it answers (what a model would write in answer
  // to a tool result, for example); everything else of this entry is then ignored.
  std::function<ScriptedReply(const RecordedRequest&)> respond;
};

// One piece of a streamed tool call, as the service sends it in "delta"."tool_calls".
struct ToolCallPiece {
  int index = 0;
  std::optional<std::string> id;
  std::optional<std::string> name;
  std::optional<std::string> arguments;
};

class ChatCompletionsFake {
 public:
  ChatCompletionsFake();
  explicit ChatCompletionsFake(const ServerCertificate& certificate);
  ~ChatCompletionsFake();

  // "http://127.0.0.1:<port>/v1" (https for the HTTPS form)
  std::string base_url() const;
  // The HTTPS form only: the connections and handshakes its TLS layer saw.
  TlsCounts tls_counts() const { return http_->tls_counts(); }
  void push(ScriptedReply reply);
  // The reply (its status, content type and body) to every GET of `path`, such as "/v1/models";
  // other paths answer 404.
  void serve_document(std::string path, ScriptedReply reply);
  // "http://127.0.0.1:<port>/llm-metadata/api/all.json", where a test serves the model catalog
  // with serve_document.
  std::string catalog_address() const;
  std::vector<RecordedRequest> requests() const;
  // Only the chat-completion requests (POST), without the model list and catalog look-ups.
  std::vector<RecordedRequest> chat_requests() const;
  // Waits until at least `count` requests arrived; false on time-out.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Lets a held stream go on.
  void release();
  // Waits until a stream is holding; false on time-out.
  bool wait_until_held(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  // Builders of the service's own replies.
  static std::string delta_event(std::string_view content, std::string_view reasoning = {});
  static std::string tool_call_event(const std::vector<ToolCallPiece>& pieces);
  static std::string finish_event(std::string_view finish_reason);
  static std::string usage_event(int prompt_tokens, int completion_tokens);
  // Text pieces, then the finish reason, a usage event and "[DONE]".
  static ScriptedReply text_reply(const std::vector<std::string>& pieces, std::string_view finish_reason = "stop");
  static ScriptedReply tool_calls_reply(const std::vector<ToolCallPiece>& pieces);
  // 400 (or 413) with the service's context-length error body.
  static ScriptedReply context_length_error(int status = 400);
  static ScriptedReply error_reply(int status, std::string body);
  static ScriptedReply plain_json_reply(std::string body);
  // A stream cut off after its first event, without its end: what a dropped connection leaves.
  static ScriptedReply broken_stream();

 private:
  explicit ChatCompletionsFake(std::unique_ptr<HttpFake> http);

  struct State;
  std::shared_ptr<State> state_;
  std::unique_ptr<HttpFake> http_;
};

}  // namespace vlm::testing
