// The program's one HTTP client, over libcurl. A request streams its reply: the caller sees the
// status and headers first, then the body chunk by chunk, and decides itself what to keep, when
// to stop and what a redirect means (the client never follows one). Time-outs, a read time-out,
// a stall limit, TCP keep-alive, proxies, pinned name resolution, size caps and cancellation are
// options of each call. Of a host with several addresses, the next is tried as soon as the one
// before has had its share of the connect limit. A failure says whether the request had begun to go out: only then can
// the server have seen any of it. A proxy that refuses the tunnel to the server ends the transfer
// with a failure of its own that names the proxy's status.
// A request that may act is sent once and never again: libcurl's own resend of a request whose
// kept connection died before any answer is refused, since the server may have the request
// already; the transfer fails instead, and whether to try again is the caller's decision. Only a
// request its caller marks as acting on nothing goes out once more then, on a new connection.
// A kept connection that its server closed while it sat idle is seen before it is used, and
// again just before the request would go out on it, and replaced by a new one: this ordinary
// ending costs no request, and nothing of the request counts as sent. Nor is a connection reused
// past the idle limit its server stated (Keep-Alive: timeout=N), less a second.
// The client adds no header of its own: no User-Agent unless the options name one, no Accept, no
// Expect (libcurl's wait for a "100 Continue" before a large body), no form Content-Type; only
// Host and, for a body, Content-Length. With the environment's proxies, a request to this machine
// (127.0.0.0/8, ::1, localhost) still goes straight to it.
// Connections are kept for the next request to the same origin (HTTP/1.1 keep-alive), but only
// for one made under the same proxy mode, pins, redirection, TCP keep-alive and trusted CA; a
// transfer that was cancelled, stalled, refused or failed closes its connection. The trusted CA
// bundle is read once for the process and again only when its file changes.
// Touches the network.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/app_error.hpp"

namespace vlm::http {

inline constexpr std::string_view kUserAgent = "Velmora/1.0.1";

struct Header {
  std::string name;
  std::string value;
  // A key or token: sent, but never written to a log line or a description.
  bool sensitive = false;
};

// Reply or request headers in arrival order; names compare without ASCII case.
class Headers {
 public:
  void add(std::string name, std::string value, bool sensitive = false);
  std::optional<std::string_view> first(std::string_view name) const;
  std::vector<std::string_view> all(std::string_view name) const;
  bool contains(std::string_view name) const { return first(name).has_value(); }
  const std::vector<Header>& entries() const { return entries_; }

 private:
  std::vector<Header> entries_;
};

enum class ProxyMode {
  // The proxy variables of the environment apply (http_proxy, https_proxy, no_proxy...).
  Environment,
  // Straight to the host, whatever the environment says.
  None,
};

// A body slower than `min_bytes` within each `window` is a broken stream (a floor on the
// throughput of a long download, looked at when each window closes).
struct StallLimit {
  std::uint64_t min_bytes = 1024;
  std::chrono::milliseconds window{60000};
};

// TCP keep-alive on the transfer's connections: after `idle` without traffic the system sends a
// probe every `interval`, and a connection whose peer answered none of `probes` probes fails the
// transfer (a broken connection, transient). A peer that is gone is found this way in
// idle + interval x probes, however long the reply may legitimately stay silent. A setting that
// the system refuses is left out (the log says once which), and the connection goes on without it.
struct KeepAlive {
  std::chrono::seconds idle{60};
  std::chrono::seconds interval{10};
  int probes = 6;
};

struct ClientOptions {
  // Empty: no User-Agent header at all.
  std::string user_agent;
  // None: libcurl's own limit.
  std::optional<std::chrono::milliseconds> connect_timeout;
  // The whole exchange: connection, request, reply headers and body. None: unbounded.
  std::optional<std::chrono::milliseconds> total_timeout;
  // The longest wait for the next bytes of the reply, the wait for its head included: counted
  // from the moment the request goes out and restarted by every byte that arrives (or of the
  // request's body that leaves). Passing it fails the transfer as Stalled. None: no such limit.
  std::optional<std::chrono::milliseconds> read_timeout;
  std::optional<StallLimit> stall;
  // None: the system's default for the socket (no keep-alive probes).
  std::optional<KeepAlive> keep_alive;
  ProxyMode proxy = ProxyMode::None;
  // Name pinning: "host:port:addr[,addr...]" entries (IPv6 addresses bracketed). With an entry for
  // the request's host and port, the client looks up nothing itself.
  std::vector<std::string> resolve;
  // Connection redirection: "host:port:connect-host:connect-port" entries (CURLOPT_CONNECT_TO).
  // Only test builds set these, to send a pinned host to a fake on another port.
  std::vector<std::string> connect_to;
  // Work of the program's own end (the last analytics batch, an MCP session's goodbye), which
  // goes out after the program's stop was raised and is held only by its own limits. Every other
  // transfer ends as Cancelled once the program's stop is raised, and one begun after it sends
  // nothing.
  bool outlasts_program_stop = false;
};

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  // The request acts on nothing, so that it may go out a second time (RFC 9110 9.2.2) where its
  // kept connection broke after it left and before any answer came: a handshake that creates
  // nothing a user could see. Not even a GET is so by itself: the roads that send one decide
  // their own retries, and most make none.
  bool repeatable = false;
};

struct ResponseHead {
  long status = 0;
  Headers headers;
  // The announced Content-Length, when the reply carries one.
  std::optional<std::uint64_t> content_length;
};

enum class TransferFailure {
  Connect,    // name, connection or TLS failure before the request was sent
  Timeout,    // the whole-request time-out passed
  Stalled,    // below the stall limit, or past the read time-out
  Cancelled,  // the stop token fired
  Refused,    // a callback of the caller ended the transfer; `refusal` holds its error
  Broken,     // the reply broke off or could not be read, or the connection closed before it
  // The proxy answered the CONNECT for the tunnel to the server with a refusal (407, 403...);
  // `detail` names its status, for example "代理拒绝了连接 (HTTP 407)". The request never left.
  ProxyRefused,
};

// GoogleTest prints the client's enums through these: their names instead of raw bytes.
void PrintTo(ProxyMode mode, std::ostream* os);
void PrintTo(TransferFailure failure, std::ostream* os);

struct TransferError {
  TransferFailure failure = TransferFailure::Broken;
  bool head_received = false;
  // The library's own description, or the proxy's refusal, for a log line (never carries header
  // values).
  std::string detail;
  std::optional<AppError> refusal;
  // A break that a new attempt may well not meet: a refused, reset or unreachable connection, a
  // time-out or stall, a reply closed before it was complete, a name lookup that failed for now.
  // Never a proxy's refusal: the proxy answered, and answers the same again.
  bool transient = false;
  // libcurl had begun to send the request on an established connection: the server may have some
  // or all of it. False: nothing of the request left (no connection, a refused tunnel, a stop
  // before it went out), so the server cannot have acted on it.
  bool request_sent = false;
};

// The caller's view of the reply. `on_head` runs once, as soon as the final header block has
// arrived and before any of the body is read; `on_body` receives each chunk. Either may refuse with an error, which
// ends the transfer with TransferFailure::Refused.
// `enough`, when set, is asked after each chunk: once it answers true the caller wants no more of
// the body. The rest is then read without being handed over only while it is already there or
// follows within a few milliseconds (so that the connection can serve the next request), and the
// transfer ends as a success; a rest that is longer or slower is cut off with its connection, and
// so is one during which the caller cancels: the reply the caller already has stands.
struct ResponseHandler {
  std::function<Status(const ResponseHead&)> on_head;
  std::function<Status(std::string_view)> on_body;
  std::function<bool()> enough;
};

// Runs one request to its end on the calling thread. On success the head is returned once the
// body was consumed. A stop request ends it at once with TransferFailure::Cancelled, whatever the
// transfer is waiting for (name lookup, connect, TLS handshake, the head, a silent body); so does
// the program's stop (util::program_stop), unless the options say the request outlasts it.
std::expected<ResponseHead, TransferError> perform(const ClientOptions& options, const Request& request,
                                                   const ResponseHandler& handler, std::stop_token stop = {});

// A request for a log line: method and URL with query and credentials removed, sensitive header
// values replaced by "[redacted]".
std::string describe_for_log(const Request& request);

// Closes the kept connections to the URL's origin that no transfer is using, whatever pins they
// were made under; for a caller whose dealings with a server have ended (an MCP session), so that
// none stays open to it.
void close_idle_connections(std::string_view url);

// One directive of a comma-separated header value ("max-age=60", "timeout=5"): its name in ASCII
// lower case and its value as written, each without the white space around it. `assigned` says
// whether the part held an "=" (a bare "no-cache" has none).
struct HeaderDirective {
  std::string name;
  std::string_view value;
  bool assigned = false;
};
std::vector<HeaderDirective> header_directives(std::string_view value);

// A CURLOPT_RESOLVE entry binding `host` and `port` to the addresses (IPv4 dotted, IPv6 bare).
std::string pin_entry(std::string_view host, std::uint16_t port, const std::vector<std::string>& addresses);

#ifdef VLM_TEST_BUILD
// Test builds only: a CA bundle every client trusts in place of the system's (the fakes' own CA).
void set_test_ca_bundle(std::string path);
// Test builds only: closes every kept connection that no transfer uses, so that a fake server
// that stops is not left waiting for its clients' idle connections to time out.
void close_idle_connections_for_tests();
// Test builds only: after a failed name lookup, the client asks this in place of the system
// resolver whether the failure is temporary; it answers a getaddrinfo code (EAI_AGAIN: for now).
// An empty function restores the system resolver.
void set_test_name_check(std::function<int(const std::string& host)> check);
// Test builds only: a transfer whose request `fails` answers true for meets a failure of the
// multi interface itself (as curl_multi_poll failing would) at its first wait after the request
// began to go out. An empty function: none does.
void set_test_multi_failure(std::function<bool(const Request&)> fails);
// Test builds only: the system refuses this keep-alive setting of every socket ("SO_KEEPALIVE",
// "TCP_KEEPIDLE", "TCP_KEEPINTVL" or "TCP_KEEPCNT"); empty: none.
void set_test_refused_keep_alive_setting(std::string setting);
// Test builds only: no socket's cookie can be read, as on kernels before 4.12.
void set_test_socket_cookies_unreadable(bool unreadable);
// Test builds only: runs on the transfer's thread when a request is about to go out for the first
// time on a connection kept from an earlier request, before anything of it was sent (a test
// closes the connection from the server's side here). An empty function: nothing runs.
void set_test_before_kept_send(std::function<void(const Request&)> hook);
#endif

}  // namespace vlm::http
