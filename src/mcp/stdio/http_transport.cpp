#include "mcp/stdio/http_transport.hpp"

#include <atomic>
#include <future>
#include <list>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/logging/guarded.hpp"
#include "core/util/ascii_text.hpp"
#include "core/util/test_pin.hpp"
#include "mcp/client/http_transport.hpp"
#include "web/http/client.hpp"
#include "web/http/sse_reader.hpp"

namespace vlm::mcp_stdio {
namespace {

constexpr std::chrono::seconds kConnectTimeout{5};
// The longest wait for the next bytes of a response: a tool call may run for half an hour.
constexpr std::chrono::seconds kReadTimeout{1860};
constexpr long kHttpOk = 200;
constexpr long kHttpMultipleChoices = 300;
constexpr long kHttpNotFound = 404;
constexpr std::string_view kSessionHeader = "Mcp-Session-Id";
constexpr std::string_view kRequestFailed = "Desktop MCP proxy request failed";

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

util::TestPin<std::chrono::milliseconds> g_test_read_timeout;

std::chrono::milliseconds read_timeout() { return g_test_read_timeout.value_or(kReadTimeout); }

// The desktop endpoint is on this machine: never through a proxy; a quiet stream may stay open
// as long as a tool call may run.
http::ClientOptions bridge_client_options() {
  http::ClientOptions options;
  options.connect_timeout = kConnectTimeout;
  options.read_timeout = read_timeout();
  options.proxy = http::ProxyMode::None;
  return options;
}

Status request_failed() { return fail(AppError::other(std::string(kRequestFailed))); }

}  // namespace

struct HttpTransport::Impl {
  struct Transfer {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  // One POST and its response; lives on the transfer's thread.
  struct Exchange {
    Impl* owner = nullptr;
    bool had_session = false;
    bool listening = false;  // the GET of the desktop side's own stream
    long status = 0;
    bool event_stream = false;
    std::string body;  // a plain JSON reply, gathered until its end
    http::SseReader sse;
    std::promise<Status> accepted;
    bool answered = false;

    void answer(Status s) {
      if (!answered) {
        answered = true;
        accepted.set_value(std::move(s));
      }
    }
    bool success() const { return status >= kHttpOk && status < kHttpMultipleChoices; }

    void headers_complete() {
      if (success()) {
        answer({});
        return;
      }
      // The desktop side forgot our session: it is over, and so is the bridge. A desktop side
      // without a stream of its own refuses the GET in its own way; that only means no stream.
      if (status == kHttpNotFound && had_session && !listening) owner->report_closed();
      answer(request_failed());
    }
  };

  ProxyTarget target;
  TransportSink sink;
  std::atomic<bool> cancelled{false};
  std::stop_source stop;
  std::atomic<bool> closed_reported{false};
  std::atomic<bool> listening_started{false};
  std::mutex mutex;  // guards the members below
  std::string session_id;
  std::string protocol_version;
  std::list<Transfer> transfers;

  void deliver_json(std::string_view text) {
    nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
    if (value.is_discarded()) return;
    if (value.is_array()) {
      for (const auto& item : value) deliver_value(item, {});
    } else {
      deliver_value(value, text);
    }
  }

  // Passes the desktop side's message on as it came, unless it spans lines: the stdio side is
  // one message per line.
  void deliver_value(const nlohmann::json& value, std::string_view original) {
    if (!value.is_object()) return;
    note_protocol_version(value);
    original = trim(original);
    if (!original.empty() && original.find_first_of("\r\n") == std::string_view::npos) {
      sink.message(std::string(original));
    } else {
      sink.message(value.dump());
    }
  }

  // Later requests of the session name the protocol version that initialisation settled on.
  void note_protocol_version(const nlohmann::json& value) {
    auto result = value.find("result");
    if (result == value.end() || !result->is_object()) return;
    auto version = result->find("protocolVersion");
    if (version == result->end() || !version->is_string()) return;
    std::lock_guard lock(mutex);
    if (protocol_version.empty()) protocol_version = version->get<std::string>();
  }

  void report_closed() {
    if (!closed_reported.exchange(true)) sink.closed();
  }

  void head_arrived(Exchange& ex, const http::ResponseHead& head) {
    ex.status = head.status;
    ex.event_stream = util::starts_with_ignoring_ascii_case(head.headers.first("Content-Type").value_or(""),
                                                            "text/event-stream");
    if (auto id = head.headers.first(kSessionHeader); id && !trim(*id).empty() && ex.success()) {
      std::lock_guard lock(mutex);
      if (session_id.empty()) session_id = std::string(trim(*id));
    }
    ex.headers_complete();
  }

  Status body_arrived(Exchange& ex, std::string_view chunk) {
    if (!ex.success()) return {};
    if (ex.event_stream) {
      // Over the reader's budget: the transfer ends as broken.
      return ex.sse.feed(chunk, [this](const http::SseEvent& event) {
        if (event.type.empty() || event.type == "message") deliver_json(event.data);
      });
    }
    ex.body.append(chunk);
    return {};
  }

  // One request: a POST of `message`, or the GET that opens the desktop side's own event stream
  // when `message` is empty.
  void run_exchange(Exchange& ex, const std::string& message) {
    const bool listening = message.empty();
    ex.listening = listening;
    std::string session;
    std::string version;
    {
      std::lock_guard lock(mutex);
      session = session_id;
      version = protocol_version;
    }
    ex.had_session = !session.empty();
    http::Request request;
    request.method = listening ? "GET" : "POST";
    request.url = target.url;
    if (!listening) request.headers.add("Content-Type", "application/json");
    request.headers.add("Accept", listening ? "text/event-stream" : "application/json, text/event-stream");
    request.body = message;
    mcp::add_exchange_headers(request, "Bearer " + target.token,
                              mcp::HttpExchangeHeaders{session.empty() ? std::nullopt : std::optional(session),
                                                       version.empty() ? std::nullopt : std::optional(version)});

    http::ResponseHandler handler;
    handler.on_head = [&](const http::ResponseHead& head) -> Status {
      head_arrived(ex, head);
      return {};
    };
    handler.on_body = [&](std::string_view chunk) { return body_arrived(ex, chunk); };
    auto done = http::perform(bridge_client_options(), request, handler, stop.get_token());
    if (done && ex.success() && !ex.event_stream && !ex.body.empty() && !cancelled.load()) {
      deliver_json(ex.body);
    }
    // An accepted response that breaks off mid-way (not our cancellation, not a quiet stream
    // reaching the read timeout) means the desktop side went away: what it still owed will never
    // come, so the session is over rather than waiting for the host's next message.
    if (!done && done.error().failure != http::TransferFailure::Stalled && ex.success() && !cancelled.load()) {
      report_closed();
    }
    ex.answer(request_failed());  // only takes effect when no header block was complete
  }

  Status send(std::string message) {
    if (cancelled.load()) return request_failed();
    const bool initialized = is_initialized_notification(message);
    Status result = start_exchange(std::move(message)).get();
    // Once the session is set up, the desktop side may also speak on its own: listen for that.
    if (result && initialized && !listening_started.exchange(true)) {
      (void)start_exchange(std::string());
    }
    return result;
  }

  static bool is_initialized_notification(const std::string& message) {
    const auto value = nlohmann::json::parse(message, nullptr, false);
    return value.is_object() && value.value("method", "") == "notifications/initialized";
  }

  std::future<Status> start_exchange(std::string message) {
    auto ex = std::make_shared<Exchange>();
    ex->owner = this;
    std::future<Status> accepted = ex->accepted.get_future();
    std::lock_guard lock(mutex);
    // After cancel() took the list, nothing new may start: no one would join it.
    if (cancelled.load()) {
      ex->answer(request_failed());
      return accepted;
    }
    reap_finished_locked();
    auto done = std::make_shared<std::atomic<bool>>(false);
    transfers.push_back(Transfer{threads::start_thread("mcp exchange",
                                                       [this, ex, done, message = std::move(message)] {
                                                         run_guarded("mcp exchange", [&] { run_exchange(*ex, message); });
                                                         done->store(true);
                                                       }),
                                 done});
    return accepted;
  }

  // Ends the session on the desktop side; a desktop side that is gone is not waited for.
  void end_session() {
    std::string session;
    {
      std::lock_guard lock(mutex);
      session = session_id;
    }
    if (session.empty()) return;
    mcp::HttpEndpoint endpoint;
    endpoint.url = target.url;
    endpoint.authorization = "Bearer " + target.token;
    endpoint.options = bridge_client_options();
    mcp::delete_http_session(endpoint, mcp::HttpExchangeHeaders{session, std::nullopt});
  }

  void reap_finished_locked() {
    for (auto it = transfers.begin(); it != transfers.end();) {
      if (it->done->load()) {
        it->thread.join();
        it = transfers.erase(it);
      } else {
        ++it;
      }
    }
  }

  void cancel() {
    const bool first = !cancelled.exchange(true);
    stop.request_stop();
    std::list<Transfer> running;
    {
      std::lock_guard lock(mutex);
      running.swap(transfers);
    }
    for (auto& t : running) t.thread.join();
    if (first && !closed_reported.load()) end_session();
  }
};

HttpTransport::HttpTransport(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpTransport::~HttpTransport() {
  if (impl_) impl_->cancel();
}

Result<std::unique_ptr<HttpTransport>> HttpTransport::create(ProxyTarget target, TransportSink sink) {
  auto impl = std::make_unique<Impl>();
  impl->target = std::move(target);
  impl->sink = std::move(sink);
  return std::unique_ptr<HttpTransport>(new HttpTransport(std::move(impl)));
}

Status HttpTransport::send(std::string message) { return impl_->send(std::move(message)); }

void HttpTransport::cancel() { impl_->cancel(); }

#ifdef VLM_TEST_BUILD
void set_read_timeout_for_tests(std::optional<std::chrono::milliseconds> limit) { g_test_read_timeout.set(limit); }
#endif

}  // namespace vlm::mcp_stdio
