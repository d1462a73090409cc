/*
 * Plays a chat-completions service whose POST answers come from a queue and whose GET answers come
 * from a map of documents. Handlers and the test's calls share one State, guarded by its mutex;
 * its condition variable signals arrivals, holds, releases and shutdown. A POST is recorded, takes
 * the front reply, may stay silent for a while, and then sends either a whole body or a stream of
 * events. The static builders produce the events and replies that a test pushes before the client
 * asks.
 */
#include "fakes/chat_completions_fake.hpp"

#include <httplib.h>

#include <algorithm>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/util/ascii_text.hpp"

namespace vlm::testing {
namespace {

// A held or silent reply never outlives a test that forgot it.
constexpr std::chrono::seconds kLongestHold{20};

// An ordinary delta carries a null finish_reason; only finish_event() passes a text.
std::string chunk(const nlohmann::json& delta, const nlohmann::json& finish_reason = nullptr) {
  return nlohmann::json{
      {"id", "chatcmpl-fake"},
      {"object", "chat.completion.chunk"},
      {"model", "fake"},
      {"choices", nlohmann::json::array({{{"index", 0}, {"delta", delta}, {"finish_reason", finish_reason}}})}}
      .dump();
}

}  // namespace

// The handlers hold this by shared pointer rather than capturing the fake, so it lives as long as
// either needs it.
struct ChatCompletionsFake::State {
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::deque<ScriptedReply> replies;
  std::vector<RecordedRequest> requests;
  bool released = false;
  bool holding = false;
  bool stopping = false;
  std::map<std::string, ScriptedReply> documents;  // GET replies by path
};

ChatCompletionsFake::ChatCompletionsFake() : ChatCompletionsFake(std::make_unique<HttpFake>()) {}

ChatCompletionsFake::ChatCompletionsFake(const ServerCertificate& certificate)
    : ChatCompletionsFake(std::make_unique<HttpFake>(certificate)) {}

ChatCompletionsFake::ChatCompletionsFake(std::unique_ptr<HttpFake> http)
    : state_(std::make_shared<State>()), http_(std::move(http)) {
  auto state = state_;
  http_->server().Post("/v1/chat/completions", [state](const httplib::Request& req, httplib::Response& res) {
    ScriptedReply reply;
    {
      std::lock_guard lock(state->mutex);
      RecordedRequest recorded{req.method, req.path, {}, req.body};
      // Tests look headers up in lower case, however the client spelled them. Where a name is
      // repeated, the last value stays.
      for (const auto& [name, value] : req.headers) recorded.headers[util::ascii_lowercase(name)] = value;
      state->requests.push_back(std::move(recorded));
      if (state->replies.empty()) {
        reply = error_reply(500, R"({"error":{"message":"no scripted reply"}})");
      } else {
        reply = std::move(state->replies.front());
        state->replies.pop_front();
        // Runs with the mutex held, so the callback must not call push(), requests() or another
        // method that locks it. It sees the request just recorded. A callback in the reply it
        // returns is not run.
        if (reply.respond) reply = reply.respond(state->requests.back());
      }
    }
    state->changed.notify_all();
    if (reply.silence.count() > 0) {
      std::unique_lock lock(state->mutex);
      // A silence of 60 seconds is cut to 20. Shutdown ends it early, but release() does not.
      state->changed.wait_for(lock, std::min<std::chrono::milliseconds>(reply.silence, kLongestHold),
                              [&] { return state->stopping; });
    }
    res.status = reply.status;
    if (reply.body) {
      res.set_content(*reply.body, reply.content_type);
      return;
    }
    // The provider runs after the handler has returned, so it needs its own share of the events.
    auto events = std::make_shared<std::vector<std::string>>(std::move(reply.events));
    res.set_chunked_content_provider(
        reply.content_type, [state, events, hold = reply.hold_after, limit = reply.hold_limit.value_or(kLongestHold),
                             close = reply.close_mid_body](std::size_t, httplib::DataSink& sink) {
          // One call writes the whole stream, which is why the offset is ignored.
          for (std::size_t i = 0; i < events->size(); ++i) {
            // The index is that of the next event: with 1, the first event is sent and the second
            // waits; with 0, nothing is sent before the wait. A value equal to the number of
            // events or above never holds.
            if (hold && *hold == i) {
              std::unique_lock lock(state->mutex);
              state->holding = true;
              state->changed.notify_all();
              const auto until = std::chrono::steady_clock::now() + limit;
              // Waits in steps of 20 milliseconds because a client that goes away signals nothing
              // here; its connection has to be polled. The flags are checked again under the lock
              // in each round, so a release during the poll is not lost.
              while (!state->released && !state->stopping && std::chrono::steady_clock::now() < until) {
                state->changed.wait_for(lock, std::chrono::milliseconds(20));
                // The connection is checked without the mutex, so that the test's calls are not
                // blocked meanwhile.
                lock.unlock();
                const bool gone = !sink.is_writable();
                lock.lock();
                if (gone) break;
              }
              state->holding = false;
              // One release() ends one hold. A release() made before the hold stays set and lets
              // that hold pass at once.
              state->released = false;
            }
            // The blank line ends a server-sent event: the last one usually reads "data: [DONE]"
            // and an empty line.
            const std::string frame = "data: " + (*events)[i] + "\n\n";
            // A failed write means the client is gone, so the rest is dropped.
            if (!sink.write(frame.data(), frame.size())) return false;
          }
          if (close) return false;  // the connection drops before the body ends
          sink.done();
          return true;
        });
  });
  // Model lists, catalog documents and anything else read with GET.
  http_->server().Get(".*", [state](const httplib::Request& req, httplib::Response& res) {
    ScriptedReply reply;
    {
      std::lock_guard lock(state->mutex);
      RecordedRequest recorded{req.method, req.path, {}, req.body};
      for (const auto& [name, value] : req.headers) recorded.headers[util::ascii_lowercase(name)] = value;
      state->requests.push_back(std::move(recorded));
      auto it = state->documents.find(req.path);
      if (it == state->documents.end()) {
        reply = error_reply(404, R"({"error":{"message":"no such document"}})");
      } else {
        reply = it->second;
      }
    }
    state->changed.notify_all();
    res.status = reply.status;
    res.set_content(reply.body.value_or(""), reply.content_type);
  });
  // Started last, once both routes are registered.
  http_->start();
}

void ChatCompletionsFake::serve_document(std::string path, ScriptedReply reply) {
  std::lock_guard lock(state_->mutex);
  state_->documents[std::move(path)] = std::move(reply);
}

ChatCompletionsFake::~ChatCompletionsFake() {
  {
    std::lock_guard lock(state_->mutex);
    // Wakes silent and held replies, which would otherwise keep their handlers busy while the
    // server stops.
    state_->stopping = true;
  }
  state_->changed.notify_all();
  http_->stop();
}

std::string ChatCompletionsFake::base_url() const { return http_->base_url() + "/v1"; }

void ChatCompletionsFake::push(ScriptedReply reply) {
  std::lock_guard lock(state_->mutex);
  state_->replies.push_back(std::move(reply));
}

std::vector<RecordedRequest> ChatCompletionsFake::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

std::string ChatCompletionsFake::catalog_address() const { return http_->base_url() + "/llm-metadata/api/all.json"; }

std::vector<RecordedRequest> ChatCompletionsFake::chat_requests() const {
  std::vector<RecordedRequest> posts;
  // requests() returns a copy, so moving out of it leaves the record intact.
  for (auto& request : requests()) {
    if (request.method == "POST") posts.push_back(std::move(request));
  }
  return posts;
}

bool ChatCompletionsFake::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  // Counts GET and POST together: a model list look-up and one chat request make 2.
  return state_->changed.wait_for(lock, timeout, [&] { return state_->requests.size() >= count; });
}

void ChatCompletionsFake::release() {
  {
    std::lock_guard lock(state_->mutex);
    state_->released = true;
  }
  state_->changed.notify_all();
}

bool ChatCompletionsFake::wait_until_held(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  // True only while a stream is waiting; a hold that has already ended does not count.
  return state_->changed.wait_for(lock, timeout, [&] { return state_->holding; });
}

std::string ChatCompletionsFake::delta_event(std::string_view content, std::string_view reasoning) {
  nlohmann::json delta = {{"role", "assistant"}, {"content", std::string(content)}};
  if (!reasoning.empty()) delta["reasoning_content"] = std::string(reasoning);
  return chunk(delta);
}

std::string ChatCompletionsFake::tool_call_event(const std::vector<ToolCallPiece>& pieces) {
  nlohmann::json calls = nlohmann::json::array();
  for (const auto& piece : pieces) {
    nlohmann::json call = {{"index", piece.index}};
    // In a streamed call the first piece brings the id and name, and later pieces with the same
    // index bring only more arguments. Fields that are not set are left out rather than sent as
    // null.
    if (piece.id) {
      call["id"] = *piece.id;
      call["type"] = "function";
    }
    nlohmann::json function = nlohmann::json::object();
    if (piece.name) function["name"] = *piece.name;
    if (piece.arguments) function["arguments"] = *piece.arguments;
    call["function"] = function;
    calls.push_back(call);
  }
  return chunk({{"tool_calls", calls}});
}

std::string ChatCompletionsFake::finish_event(std::string_view finish_reason) {
  return chunk(nlohmann::json::object(), std::string(finish_reason));
}

std::string ChatCompletionsFake::usage_event(int prompt_tokens, int completion_tokens) {
  // The usage event has an empty choices array, so a client must not read the first choice of
  // every event.
  return nlohmann::json{{"id", "chatcmpl-fake"},
                        {"object", "chat.completion.chunk"},
                        {"choices", nlohmann::json::array()},
                        {"usage",
                         {{"prompt_tokens", prompt_tokens},
                          {"completion_tokens", completion_tokens},
                          {"total_tokens", prompt_tokens + completion_tokens}}}}
      .dump();
}

// Pieces "Hel" and "lo" give five events: two deltas, the finish reason, usage of 10 + 2 = 12
// tokens, and "[DONE]".
ScriptedReply ChatCompletionsFake::text_reply(const std::vector<std::string>& pieces, std::string_view finish_reason) {
  ScriptedReply reply;
  for (const auto& piece : pieces) reply.events.push_back(delta_event(piece));
  reply.events.push_back(finish_event(finish_reason));
  reply.events.push_back(usage_event(10, static_cast<int>(pieces.size())));
  reply.events.push_back("[DONE]");
  return reply;
}

ScriptedReply ChatCompletionsFake::tool_calls_reply(const std::vector<ToolCallPiece>& pieces) {
  ScriptedReply reply;
  // Each piece travels in an event of its own, so the client has to join the arguments across
  // events.
  for (const auto& piece : pieces) reply.events.push_back(tool_call_event({piece}));
  reply.events.push_back(finish_event("tool_calls"));
  reply.events.push_back(usage_event(10, 5));
  reply.events.push_back("[DONE]");
  return reply;
}

ScriptedReply ChatCompletionsFake::context_length_error(int status) {
  return error_reply(
      status,
      R"({"error":{"message":"This model's maximum context length is 8192 tokens. However, your messages resulted in 9000 tokens.","type":"invalid_request_error","code":"context_length_exceeded"}})");
}

ScriptedReply ChatCompletionsFake::error_reply(int status, std::string body) {
  ScriptedReply reply;
  reply.status = status;
  reply.content_type = "application/json";
  // A set body makes the handler send it whole and ignore the events.
  reply.body = std::move(body);
  return reply;
}

ScriptedReply ChatCompletionsFake::plain_json_reply(std::string body) {
  ScriptedReply reply;
  reply.content_type = "application/json";
  reply.body = std::move(body);
  return reply;
}

ScriptedReply ChatCompletionsFake::broken_stream() {
  ScriptedReply reply = text_reply({"par"});
  // text_reply() made four events here; only the "par" delta is kept, so neither a finish reason
  // nor "[DONE]" arrives.
  reply.events.resize(1);
  reply.close_mid_body = true;
  return reply;
}

}  // namespace vlm::testing
