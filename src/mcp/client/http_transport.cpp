/*
 * Carries MCP messages to a server over HTTP and hands the replies to the peer. Sending starts in
 * the function that `start` attaches to the peer: a request gets a thread through `spawn`, any
 * other message is posted on the caller's thread, and both go through `post` to `run_exchange`,
 * which reads the reply and sorts failures into kinds. The standing GET stream uses the same
 * reader. Session id, protocol version and the list of threads are shared between threads under
 * one mutex. `shutdown` closes the list to new work, stops and collects the threads, and then ends
 * the session on the server.
 */
#include "mcp/client/http_transport.hpp"

#include <atomic>
#include <list>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/logging/guarded.hpp"
#include "core/logging/logging.hpp"
#include "core/util/ascii_text.hpp"
#include "core/util/program_stop.hpp"
#include "mcp/budget/memory.hpp"
#include "mcp/budget/sse_limit.hpp"

namespace vlm::mcp {
namespace {

constexpr std::chrono::seconds kConnectTimeout{10};
// What one POST holds for the exchange itself, beyond its reply.
constexpr std::uint64_t kExchangeBaseBytes = 32ULL * 1024 * 1024;
// A JSON reply (not an event stream) is held whole within the exchange's own share.
constexpr std::uint64_t kMaxJsonReplyBytes = kExchangeBaseBytes;
constexpr std::string_view kSessionHeader = "Mcp-Session-Id";
constexpr std::string_view kProtocolHeader = "MCP-Protocol-Version";
constexpr std::string_view kLogTarget = "velmora_lib::mcp::client";
constexpr long kHttpOk = 200;
constexpr long kHttpMultipleChoices = 300;
constexpr long kHttpAccepted = 202;
constexpr long kHttpNotFound = 404;

// Supplies a fixed phrase for the error text, so nothing from the server's status line is needed;
// a status not listed reads like "HTTP 418 Error".
std::string_view reason_phrase(long status) {
  switch (status) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 409: return "Conflict";
    case 413: return "Payload Too Large";
    case 415: return "Unsupported Media Type";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Error";
  }
}

TransportFailure memory_failure() { return TransportFailure{TransportFailure::Kind::MemoryBudget, {}, 0}; }

void add_common_headers(http::Request& request, const HttpEndpoint& endpoint, const HttpExchangeHeaders& headers) {
  add_exchange_headers(request, endpoint.authorization, headers);
}

// An array is a batch whose elements are delivered one by one in order; an empty array delivers
// nothing.
void deliver_json(const nlohmann::json& value, const MessageHandler& on_message) {
  if (value.is_array()) {
    for (const auto& element : value) on_message(element);
  } else {
    on_message(value);
  }
}

// Reads one reply: a JSON body up to m bytes, or an event stream through the limiter.
std::expected<HttpExchange, TransportFailure> run_exchange(const HttpEndpoint& endpoint, const http::Request& request,
                                                           const std::shared_ptr<FrameBudgetGuard>& guard, std::uint64_t m,
                                                           McpMemoryReservation stream_budget,
                                                           const MessageHandler& on_message, std::stop_token stop,
                                                           const ExchangeHeadHandler& on_exchange_head) {
  HttpExchange exchange;
  bool event_stream = false;
  bool success = false;
  std::string body;
  std::unique_ptr<LimitedSseReader> events;
  // Keeps the reply's reservation for the length of the exchange. A JSON reply leaves it here,
  // while an event stream moves it into its reader once the head is known.
  McpMemoryReservation held = std::move(stream_budget);
  // The callbacks can only return a Status, so they leave the exact failure here and it is picked
  // up after the transfer.
  std::optional<TransportFailure> failure;

  http::ResponseHandler handler;
  handler.on_head = [&](const http::ResponseHead& head) -> Status {
    exchange.status = head.status;
    if (auto id = head.headers.first(kSessionHeader)) exchange.session_id = std::string(*id);
    // Runs before the status is judged, so the handler also sees the heads of error replies and
    // has to check the status itself.
    if (on_exchange_head) on_exchange_head(exchange);
    success = head.status >= kHttpOk && head.status < kHttpMultipleChoices;
    // Returning success lets the transfer run to its end, so that the status is reported below
    // instead of an aborted transfer.
    if (!success) return {};
    // Media types are case-insensitive and may carry parameters: "Text/Event-Stream;
    // charset=utf-8" has to count as an event stream.
    const auto type = util::ascii_lowercase(head.headers.first("Content-Type").value_or(""));
    event_stream = type.starts_with("text/event-stream");
    if (event_stream) events = limit_sse_event_size(guard, m, std::move(held));
    // Refuses an oversized reply before its body is read. A reply without a declared length gets
    // past this test and is caught by the running total in `on_body`.
    if (!event_stream && head.content_length && *head.content_length > kMaxJsonReplyBytes) {
      failure = TransportFailure{TransportFailure::Kind::ResponseTooLarge, {}, kMaxJsonReplyBytes};
      return fail(AppError::other("reply too large"));
    }
    return {};
  };
  handler.on_body = [&](std::string_view chunk) -> Status {
    if (!success) return {};  // an error page is not read
    if (event_stream) {
      auto fed = events->feed(chunk, [&](const http::SseEvent& event) {
        // Events without data, and events whose data is not JSON, are skipped without ending the
        // stream; a JSON body that does not parse fails the exchange instead.
        if (event.data.empty()) return;
        auto message = nlohmann::json::parse(event.data, nullptr, /*allow_exceptions=*/false);
        if (!message.is_discarded()) deliver_json(message, on_message);
      });
      if (!fed) failure = TransportFailure{TransportFailure::Kind::Other, fed.error().text(), 0};
      return fed;
    }
    // Tested before appending, so `body` never grows past the limit: exactly 33554432 bytes are
    // accepted, and one more ends the transfer.
    if (body.size() + chunk.size() > kMaxJsonReplyBytes) {
      failure = TransportFailure{TransportFailure::Kind::ResponseTooLarge, {}, kMaxJsonReplyBytes};
      return fail(AppError::other("reply too large"));
    }
    body.append(chunk);
    return {};
  };

  auto done = http::perform(endpoint.options, request, handler, stop);
  // Comes before the look at `done`, because a refusal by a callback would otherwise be reported
  // as a general transfer error and lose its kind and limit.
  if (failure) return std::unexpected(std::move(*failure));
  if (!done) {
    // Once the request began to go out the server may have it, whatever broke afterwards. Before
    // that (no connection, a proxy that refused the tunnel, a connect that timed out) the server
    // cannot have seen it: the failure is one of a server that could not be reached.
    const auto& error = done.error();
    const auto kind = error.failure;
    // Why the server could not be reached: the HTTP layer's own text (the library's description
    // or the proxy's status), which carries no header value and nothing the server sent.
    if (!error.request_sent && kind != http::TransferFailure::Cancelled) {
      logging::log(logging::Level::Warn, kLogTarget, "MCP request could not be sent",
                   {{"connection", endpoint.name}, {"method", request.method}, {"cause", error.detail}});
    }
    // Lost means the server may have acted on the request although no full answer came. A
    // cancelled transfer is Other even when the request had gone out.
    const bool lost = error.request_sent &&
                      (kind == http::TransferFailure::Broken || kind == http::TransferFailure::Stalled ||
                       kind == http::TransferFailure::Timeout);
    return std::unexpected(
        TransportFailure{lost ? TransportFailure::Kind::Lost : TransportFailure::Kind::Other, error.detail, 0});
  }
  if (!success) {
    // A 404 means an expired session only if the request named one. Without the session header, as
    // on a first initialize, the same status becomes the UnexpectedResponse "HTTP 404 Not Found".
    if (exchange.status == kHttpNotFound && request.headers.contains(kSessionHeader)) {
      return std::unexpected(TransportFailure{TransportFailure::Kind::Closed, "session expired", 0});
    }
    return std::unexpected(TransportFailure{TransportFailure::Kind::UnexpectedResponse,
                                            fmt::format("HTTP {} {}", exchange.status, reason_phrase(exchange.status)), 0});
  }
  // The messages of an event stream were delivered while it was read, so only a JSON body is left
  // to handle. An empty body is a valid reply with no messages, and whatever comes with a 202 is
  // ignored.
  if (!event_stream && exchange.status != kHttpAccepted && !body.empty()) {
    auto message = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
    if (message.is_discarded()) {
      return std::unexpected(TransportFailure{TransportFailure::Kind::Other, "reply is not JSON", 0});
    }
    deliver_json(message, on_message);
  }
  return exchange;
}

}  // namespace

void add_exchange_headers(http::Request& request, const std::optional<std::string>& authorization,
                          const HttpExchangeHeaders& headers) {
  // Values that are not set add no header, so the first request of a connection goes out without a
  // session or a version.
  if (authorization) request.headers.add("Authorization", *authorization, /*sensitive=*/true);
  if (headers.session_id) request.headers.add(std::string(kSessionHeader), *headers.session_id);
  if (headers.protocol_version) request.headers.add(std::string(kProtocolHeader), *headers.protocol_version);
}

http::ClientOptions mcp_http_client_options() {
  http::ClientOptions options;
  options.connect_timeout = kConnectTimeout;
  options.proxy = http::ProxyMode::Environment;
  return options;
}

std::expected<HttpExchange, TransportFailure> post_mcp_message_budgeted(
    const HttpEndpoint& endpoint, const HttpExchangeHeaders& headers, std::string_view message,
    const std::shared_ptr<FrameBudgetGuard>& guard, const MessageHandler& on_message, std::stop_token stop,
    const ExchangeHeadHandler& on_head, bool repeatable) {
  // The fixed share is reserved first, so that the event size `m` is worked out from what remains.
  // This reservation stays a local of the function and thus covers the whole of `run_exchange`;
  // the reply's reservation is handed on and uses the same limit.
  McpMemoryReservation exchange_budget;
  if (!reserve_mcp_memory(exchange_budget, kExchangeBaseBytes)) return std::unexpected(memory_failure());
  McpMemoryReservation reply_budget(exchange_budget.limit());
  auto m = reserve_mcp_event_budget(reply_budget, endpoint.max_event_bytes);
  if (!m) return std::unexpected(memory_failure());

  http::Request request;
  request.method = "POST";
  request.url = endpoint.url;
  request.headers.add("Content-Type", "application/json");
  request.headers.add("Accept", "application/json, text/event-stream");
  add_common_headers(request, endpoint, headers);
  request.body = std::string(message);
  request.repeatable = repeatable;
  return run_exchange(endpoint, request, guard, *m, std::move(reply_budget), on_message, std::move(stop), on_head);
}

std::expected<HttpExchange, TransportFailure> open_mcp_event_stream_budgeted(const HttpEndpoint& endpoint,
                                                                             const HttpExchangeHeaders& headers,
                                                                             const std::shared_ptr<FrameBudgetGuard>& guard,
                                                                             const MessageHandler& on_message,
                                                                             std::stop_token stop) {
  // Unlike a POST, the stream reserves no fixed exchange share, only the budget for its events.
  McpMemoryReservation stream_budget;
  auto m = reserve_mcp_event_budget(stream_budget, endpoint.max_event_bytes);
  if (!m) return std::unexpected(memory_failure());
  http::Request request;
  request.method = "GET";
  request.url = endpoint.url;
  request.headers.add("Accept", "text/event-stream");
  add_common_headers(request, endpoint, headers);
  return run_exchange(endpoint, request, guard, *m, std::move(stream_budget), on_message, std::move(stop), {});
}

void delete_http_session(const HttpEndpoint& endpoint, const HttpExchangeHeaders& headers) {
  http::Request request;
  request.method = "DELETE";
  request.url = endpoint.url;
  add_common_headers(request, endpoint, headers);
  // Works on a copy, because the total time limit set here must not apply to the endpoint's other
  // requests, such as a long event stream.
  http::ClientOptions options = endpoint.options;
  // The goodbye of a session closed at the program's end still goes out after its stop, but a
  // server that does not answer may not hold the quit for long.
  const bool at_exit = util::program_stopping();
  options.total_timeout = at_exit ? kSessionDeleteLimitAtExit : kSessionDeleteLimit;
  options.outlasts_program_stop = at_exit;
  (void)http::perform(options, request, http::ResponseHandler{});
}

// State shared by the transport's threads. `mutex` guards the session id, the protocol version,
// `transfers` and `shut`, and is not held during a network exchange. The peer is held weakly, and
// the sender attached to it holds this object weakly, so neither keeps the other alive.
struct StreamableHttpTransport::Impl {
  HttpEndpoint endpoint;
  std::shared_ptr<FrameBudgetGuard> guard;
  std::weak_ptr<McpPeer> peer;
  std::stop_source stop;
  std::mutex mutex;
  std::optional<std::string> session_id;
  std::optional<std::string> protocol_version;
  struct Transfer {
    std::thread thread;
    // Shared by the list entry and the thread; it tells `spawn` which threads can be joined
    // without waiting for a transfer.
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::list<Transfer> transfers;
  bool shut = false;
  std::optional<std::stop_callback<std::function<void()>>> on_closed;

  // Returns copies, so a request is built and sent without the lock, and a later change of session
  // or version does not touch an exchange already running.
  HttpExchangeHeaders exchange_headers() {
    std::lock_guard lock(mutex);
    return HttpExchangeHeaders{session_id, protocol_version};
  }

  void note_exchange(const HttpExchange& exchange) {
    if (!exchange.session_id) return;
    std::lock_guard lock(mutex);
    // The first session id stays; an id in a later reply does not replace it.
    if (!session_id) session_id = exchange.session_id;
  }

  MessageHandler to_peer() {
    // Captures the weak peer alone; a message that arrives after the peer is gone is dropped.
    return [weak = peer](const nlohmann::json& message) {
      if (auto p = weak.lock()) p->receive(message);
    };
  }

  void post(std::string text, std::optional<std::int64_t> request_id, bool repeatable) {
    // The session is noted from the reply's head: the initialize reply wakes the handshake, whose
    // next messages must already carry the session it opened.
    auto outcome = post_mcp_message_budgeted(
        endpoint, exchange_headers(), text, guard, to_peer(), stop.get_token(),
        [this](const HttpExchange& head) {
          // Keeps an id sent along with an error reply from becoming the session.
          if (head.status >= kHttpOk && head.status < kHttpMultipleChoices) note_exchange(head);
        },
        repeatable);
    auto p = peer.lock();
    if (!p) return;
    if (outcome) return;
    // An expired session concerns the whole connection, so the peer is told that the transport
    // ended instead of failing this one request.
    if (outcome.error().kind == TransportFailure::Kind::Closed) {
      p->transport_ended();
      return;
    }
    // A message without an id has no pending request to fail, so its error goes no further.
    if (request_id) p->fail_request(*request_id, std::move(outcome.error()));
  }

  Status spawn(std::function<void()> work) {
    std::lock_guard lock(mutex);
    // `shutdown` sets `shut` and takes the list under this same mutex, so no thread can be added
    // after it has collected them.
    if (shut) return fail(AppError::other("MCP HTTP transport closed"));
    // Clears out finished threads on each new request, so the list does not grow with every
    // message sent. Setting `done` is the last act of the work function, so the join does not wait
    // for network traffic.
    for (auto it = transfers.begin(); it != transfers.end();) {
      if (it->done->load()) {
        it->thread.join();
        it = transfers.erase(it);
      } else {
        ++it;
      }
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    // The thread starts while the lock is held; if it asks for the exchange headers at once, it
    // waits until its entry is in the list.
    transfers.push_back(Transfer{threads::start_thread("mcp transfer",
                                                       [work = std::move(work), done] {
                                                         run_guarded("mcp transfer", work);
                                                         done->store(true);
                                                       }),
                                 done});
    return {};
  }
};

StreamableHttpTransport::StreamableHttpTransport(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

StreamableHttpTransport::~StreamableHttpTransport() { shutdown(); }

std::unique_ptr<StreamableHttpTransport> StreamableHttpTransport::start(HttpEndpoint endpoint,
                                                                        std::shared_ptr<FrameBudgetGuard> guard,
                                                                        std::shared_ptr<McpPeer> peer) {
  auto impl = std::make_shared<Impl>();
  impl->endpoint = std::move(endpoint);
  impl->guard = std::move(guard);
  impl->peer = peer;
  std::weak_ptr<Impl> weak = impl;
  // The sender may be called after the transport is gone, in which case the weak pointer yields
  // nothing and the send fails with a status.
  peer->attach([weak](std::string text, std::optional<std::int64_t> request_id, bool repeatable) -> Status {
    auto self = weak.lock();
    if (!self) return fail(AppError::other("MCP HTTP transport closed"));
    Impl* raw = self.get();
    if (!request_id) {
      // Notifications and answers go out in order on the sender's thread, so that nothing sent
      // later (the first request after the initialized notification) can overtake them.
      raw->post(std::move(text), std::nullopt, repeatable);
      return Status{};
    }
    // The status returned here only says whether a thread was started. The reply, or the failure
    // of the exchange, reaches the peer later from that thread.
    return self->spawn([raw, text = std::move(text), request_id, repeatable]() mutable {
      raw->post(std::move(text), request_id, repeatable);
    });
  });
  return std::unique_ptr<StreamableHttpTransport>(new StreamableHttpTransport(std::move(impl)));
}

std::optional<std::string> StreamableHttpTransport::session_id() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->session_id;
}

void StreamableHttpTransport::set_protocol_version(std::string version) {
  // The lock is needed because the version is read by transfer threads while they build their
  // headers.
  std::lock_guard lock(impl_->mutex);
  impl_->protocol_version = std::move(version);
}

void StreamableHttpTransport::stop_when(std::stop_token closed) {
  Impl* raw = impl_.get();
  // If `closed` has already fired, the callback runs inside this call; otherwise it runs on the
  // thread that requests the stop. It only signals and joins nothing, so it does not hold up that
  // thread.
  impl_->on_closed.emplace(std::move(closed), std::function<void()>([raw] {
                             raw->stop.request_stop();
                             if (auto p = raw->peer.lock()) p->transport_ended();
                           }));
}

// The stream's thread stays in the transfer list for as long as the stream is open. The headers
// are read when the thread runs, so the session and version should be set before this call for the
// GET to carry them.
void StreamableHttpTransport::open_standing_stream() {
  Impl* raw = impl_.get();
  (void)impl_->spawn([raw] {
    // A server without a standing stream answers 405; nothing is lost, replies come on the POSTs.
    auto opened = open_mcp_event_stream_budgeted(raw->endpoint, raw->exchange_headers(), raw->guard, raw->to_peer(),
                                                 raw->stop.get_token());
    // A 405 arrives here as UnexpectedResponse and is passed over like other failures; only a 404
    // to a request that named a session ends the connection.
    if (!opened && opened.error().kind == TransportFailure::Kind::Closed) {
      if (auto p = raw->peer.lock()) p->transport_ended();
    }
  });
}

void StreamableHttpTransport::shutdown() {
  std::list<Impl::Transfer> transfers;
  {
    std::lock_guard lock(impl_->mutex);
    // A later call, such as the destructor's after an explicit shutdown, returns here. It does not
    // wait for a first call still at work on another thread.
    if (impl_->shut) return;
    impl_->shut = true;
    // The threads are taken out under the lock but joined without it: a transfer may still need
    // the mutex for its headers or to note a session, and joining while holding it would deadlock.
    transfers.swap(impl_->transfers);
  }
  // Destroying the stop callback waits for one running on another thread, so it cannot use the raw
  // pointer after this line.
  impl_->on_closed.reset();
  // Has to precede the joins, since a standing stream would otherwise keep its thread reading
  // until the server closed it.
  impl_->stop.request_stop();
  for (auto& transfer : transfers) {
    // A transfer whose own message led to the shutdown cannot wait for itself.
    if (transfer.thread.get_id() == std::this_thread::get_id()) {
      transfer.thread.detach();
    } else {
      transfer.thread.join();
    }
  }
  // Read after the joins, because one of those transfers may have been the one that noted the
  // session. The DELETE does not use the stop source fired above, so it can still be sent.
  auto headers = impl_->exchange_headers();
  if (headers.session_id) delete_http_session(impl_->endpoint, headers);
  if (auto p = impl_->peer.lock()) p->transport_ended();
}

}  // namespace vlm::mcp
