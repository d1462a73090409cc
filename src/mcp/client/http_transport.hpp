// MCP over streamable HTTP, client side: every client message is POSTed to the endpoint; a reply
// comes back as one JSON body or as an event stream on the same request, and the server may keep
// a standing event stream open on a GET. The session identifier the server hands out with the
// initialize reply is sent back on every later request, and DELETE ends the session at close.
// Every POST and stream holds its share of the MCP memory budget while it runs, and its events
// are limited to that share (`post_mcp_message_budgeted`, `open_mcp_event_stream_budgeted`).
// Touches the network; transfers run on threads of the transport.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/error/app_error.hpp"
#include "mcp/budget/frame_guard.hpp"
#include "mcp/client/peer.hpp"
#include "web/http/client.hpp"

namespace vlm::mcp {

// Where and how the transport reaches the server.
struct HttpEndpoint {
  // The connection's name, for the log line of a request that could not be sent.
  std::string name;
  std::string url;
  // The value of the Authorization header, sent on every request; never logged.
  std::optional<std::string> authorization;
  http::ClientOptions options;
  // The largest event the transport reads at all (the guard's limit).
  std::uint64_t max_event_bytes = kMaxSseEventBytes;
};

// The client options of a session's HTTP client: 10 s to connect, no whole-request time-out.
http::ClientOptions mcp_http_client_options();

// What one exchange came back with, apart from the messages it delivered.
struct HttpExchange {
  long status = 0;
  std::optional<std::string> session_id;  // the Mcp-Session-Id header of the reply
};

// The request headers of one exchange beyond the method's own.
struct HttpExchangeHeaders {
  std::optional<std::string> session_id;
  std::optional<std::string> protocol_version;
};

using MessageHandler = std::function<void(const nlohmann::json&)>;
// Sees the status and session of a reply as soon as its head is in, before any of its messages
// is handed on.
using ExchangeHeadHandler = std::function<void(const HttpExchange&)>;

// Adds the Authorization header (never logged), Mcp-Session-Id and MCP-Protocol-Version.
void add_exchange_headers(http::Request& request, const std::optional<std::string>& authorization,
                          const HttpExchangeHeaders& headers);

// POSTs one message. Reserves 32 MiB for the exchange and 2 x m for its reply, where m is a
// quarter of what the budget has left (at most the endpoint's largest event); a JSON reply or an
// event of the reply's stream larger than m is refused (an event trips the guard). Every message
// of the reply goes to `on_message`, after `on_head` has seen the reply's head. A 202 reply
// carries none. A request that could not be sent at all (no connection, a connect that timed
// out, a proxy's refusal) writes a warning to the log with the connection's name and the HTTP
// layer's cause; the failure the caller gets says nothing more than before. A `repeatable`
// message (the handshake's initialize) goes out once more on a new connection where its kept
// connection broke after it left and before any answer; every other message is sent once.
std::expected<HttpExchange, TransportFailure> post_mcp_message_budgeted(
    const HttpEndpoint& endpoint, const HttpExchangeHeaders& headers, std::string_view message,
    const std::shared_ptr<FrameBudgetGuard>& guard, const MessageHandler& on_message, std::stop_token stop,
    const ExchangeHeadHandler& on_head = {}, bool repeatable = false);

// Opens the server's standing event stream with a GET and reads it until it ends or `stop` fires,
// with 2 x m reserved and m as its largest event. A server that offers no such stream answers 405,
// which is returned as an exchange like any other status.
std::expected<HttpExchange, TransportFailure> open_mcp_event_stream_budgeted(const HttpEndpoint& endpoint,
                                                                             const HttpExchangeHeaders& headers,
                                                                             const std::shared_ptr<FrameBudgetGuard>& guard,
                                                                             const MessageHandler& on_message,
                                                                             std::stop_token stop);

// How long the DELETE that ends a session may take, and while the program ends.
inline constexpr std::chrono::milliseconds kSessionDeleteLimit{5000};
inline constexpr std::chrono::milliseconds kSessionDeleteLimitAtExit{1000};

// Ends a session on the server with DELETE; what the server answers is not looked at.
void delete_http_session(const HttpEndpoint& endpoint, const HttpExchangeHeaders& headers);

class StreamableHttpTransport {
 public:
  // Becomes the peer's sender: each request is POSTed on a thread of its own (a request whose
  // exchange fails is failed on the peer); notifications and answers are POSTed before send returns.
  static std::unique_ptr<StreamableHttpTransport> start(HttpEndpoint endpoint, std::shared_ptr<FrameBudgetGuard> guard,
                                                        std::shared_ptr<McpPeer> peer);
  ~StreamableHttpTransport();
  StreamableHttpTransport(const StreamableHttpTransport&) = delete;
  StreamableHttpTransport& operator=(const StreamableHttpTransport&) = delete;

  // The session the server opened with the initialize reply; none before that, or when it opened none.
  std::optional<std::string> session_id() const;
  // The version the handshake agreed on, sent as MCP-Protocol-Version from now on.
  void set_protocol_version(std::string version);
  // From the moment `closed` fires, every transfer is stopped and the peer learns that the
  // connection ended (the threads are joined by shutdown()).
  void stop_when(std::stop_token closed);
  // Opens the standing event stream on a thread of the transport.
  void open_standing_stream();
  // Stops every transfer, waits for their threads and deletes the session on the server; idempotent.
  void shutdown();

 private:
  struct Impl;
  explicit StreamableHttpTransport(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace vlm::mcp
