#include "mcp/stdio/http_transport.hpp"

#include <curl/curl.h>

#include <atomic>
#include <cctype>
#include <future>
#include <list>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/util/ascii_text.hpp"
#include "web/http/sse_reader.hpp"

namespace vlm::mcp_stdio {
namespace {

constexpr long kConnectTimeoutSeconds = 5;
// The longest wait for the next bytes of a response: a tool call may run for half an hour.
constexpr long kReadTimeoutSeconds = 1860;
constexpr long kHttpOk = 200;
constexpr long kHttpMultipleChoices = 300;
constexpr long kHttpNotFound = 404;
constexpr long kSessionEndTimeoutSeconds = 2;
constexpr std::string_view kSessionHeader = "mcp-session-id";
constexpr std::string_view kRequestFailed = "Desktop MCP proxy request failed";

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

bool curl_ready() {
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ready;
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

  static size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    const std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
      ex->status = 0;
      ex->event_stream = false;
      if (auto blank = line.find(' '); blank != std::string_view::npos) {
        for (std::size_t i = blank + 1; i < line.size() && std::isdigit(static_cast<unsigned char>(line[i])); ++i)
          ex->status = ex->status * 10 + (line[i] - '0');
      }
    } else if (trim(line).empty()) {
      // The end of a header block; an informational (1xx) block is followed by the real one.
      if (ex->status >= kHttpOk) ex->headers_complete();
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
      const std::string name = util::ascii_lowercase(trim(line.substr(0, colon)));
      const std::string_view value = trim(line.substr(colon + 1));
      if (name == "content-type") ex->event_stream = util::starts_with_ignoring_ascii_case(value, "text/event-stream");
      if (name == kSessionHeader && !value.empty() && ex->success()) {
        std::lock_guard lock(ex->owner->mutex);
        if (ex->owner->session_id.empty()) ex->owner->session_id = std::string(value);
      }
    }
    return size * count;
  }

  static size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    if (!ex->success()) return size * count;
    const std::string_view chunk(data, size * count);
    if (ex->event_stream) {
      const auto fed = ex->sse.feed(chunk, [ex](const http::SseEvent& event) {
        if (event.type.empty() || event.type == "message") ex->owner->deliver_json(event.data);
      });
      if (!fed) return 0;  // over the reader's budget: end the transfer as broken
    } else {
      ex->body.append(chunk);
    }
    return size * count;
  }

  static int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Exchange*>(user)->owner->cancelled.load() ? 1 : 0;
  }

  // One request: a POST of `message`, or the GET that opens the desktop side's own event stream
  // when `message` is empty.
  void run_exchange(Exchange& ex, const std::string& message) {
    const bool listening = message.empty();
    ex.listening = listening;
    CurlHandle curl(curl_easy_init());
    if (!curl) {
      ex.answer(request_failed());
      return;
    }
    std::string session;
    std::string version;
    {
      std::lock_guard lock(mutex);
      session = session_id;
      version = protocol_version;
    }
    ex.had_session = !session.empty();
    curl_slist* raw = nullptr;
    const std::string authorization = "Authorization: Bearer " + target.token;
    raw = curl_slist_append(raw, authorization.c_str());
    if (!listening) raw = curl_slist_append(raw, "Content-Type: application/json");
    raw = curl_slist_append(raw, listening ? "Accept: text/event-stream" : "Accept: application/json, text/event-stream");
    raw = curl_slist_append(raw, "Expect:");
    if (!session.empty()) raw = curl_slist_append(raw, ("Mcp-Session-Id: " + session).c_str());
    if (!version.empty()) raw = curl_slist_append(raw, ("MCP-Protocol-Version: " + version).c_str());
    HeaderList headers(raw);

    CURL* h = curl.get();
    curl_easy_setopt(h, CURLOPT_URL, target.url.c_str());
    curl_easy_setopt(h, CURLOPT_PROXY, "");  // the endpoint is on this machine: never via a proxy
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, kReadTimeoutSeconds);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    if (!listening) {
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, message.data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(message.size()));
    }
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Impl::on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Impl::on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &Impl::on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &ex);

    const CURLcode code = curl_easy_perform(h);
    if (code == CURLE_OK && ex.success() && !ex.event_stream && !ex.body.empty() && !cancelled.load()) {
      deliver_json(ex.body);
    }
    // An accepted response that breaks off mid-way (not our cancellation, not a quiet stream
    // reaching the read timeout) means the desktop side went away: what it still owed will never
    // come, so the session is over rather than waiting for the host's next message.
    if (code != CURLE_OK && code != CURLE_OPERATION_TIMEDOUT && ex.success() && !cancelled.load()) {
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
    transfers.push_back(Transfer{std::thread([this, ex, done, message = std::move(message)] {
                                   run_exchange(*ex, message);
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
    CurlHandle curl(curl_easy_init());
    if (!curl) return;
    curl_slist* raw = curl_slist_append(nullptr, ("Authorization: Bearer " + target.token).c_str());
    raw = curl_slist_append(raw, ("Mcp-Session-Id: " + session).c_str());
    HeaderList headers(raw);
    CURL* h = curl.get();
    curl_easy_setopt(h, CURLOPT_URL, target.url.c_str());
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "DELETE");
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_TIMEOUT, kSessionEndTimeoutSeconds);
    curl_easy_perform(h);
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
  if (!curl_ready()) return fail(AppError::other("Cannot initialize desktop MCP proxy"));
  CurlHandle probe(curl_easy_init());
  if (!probe) return fail(AppError::other("Cannot initialize desktop MCP proxy"));
  auto impl = std::make_unique<Impl>();
  impl->target = std::move(target);
  impl->sink = std::move(sink);
  return std::unique_ptr<HttpTransport>(new HttpTransport(std::move(impl)));
}

Status HttpTransport::send(std::string message) { return impl_->send(std::move(message)); }

void HttpTransport::cancel() { impl_->cancel(); }

}  // namespace vlm::mcp_stdio
