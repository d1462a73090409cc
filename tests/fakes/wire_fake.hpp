// A loopback HTTP/1.1 server that works on the wire itself, for what a ready-made server hides
// from a test: it records each request exactly as it arrived (header names as sent and in their
// order, when its head and the first byte of its body came, on which connection and as which
// request of it) and answers as the test's script says, also in ways a well-behaved server never
// does: closing a connection without a byte, refusing an expectation with 417, a reply that
// trickles or stays silent between its bytes. It can close the connections that wait idle for
// their next request, as a server's keep-alive time-out does. The HTTPS form speaks real TLS with
// a certificate of the test CA and ends a connection with a close_notify.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vlm::testing {

struct ServerCertificate;

struct WireRequest {
  using Clock = std::chrono::steady_clock;
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // as sent
  std::string body;
  int connection = 0;     // in accept order, from 0
  int on_connection = 0;  // the requests that came on this connection before this one
  Clock::time_point head_at;
  // When the first byte of the body arrived (head_at for a request without a body).
  Clock::time_point body_at;

  // The first value of the header, its name compared without ASCII case.
  std::optional<std::string> header(std::string_view name) const;
  std::vector<std::string> header_names() const;
};

// What the server does with one request.
struct WireAnswer {
  struct Step {
    std::chrono::milliseconds pause{0};  // waited before the bytes go out
    std::string bytes;
  };
  // Nothing at all: the connection is closed as soon as the request was read.
  bool close_without_reply = false;
  std::vector<Step> steps;
  // After the steps: the connection is closed, or held open without a further byte until the
  // client leaves or the fake stops.
  bool close_after = false;
  bool hold_after = false;

  static WireAnswer closing() { return WireAnswer{.close_without_reply = true}; }
  // A whole reply at once, with Content-Length and the extra header lines given ("Name: value").
  static WireAnswer reply(int status, std::string_view content_type, std::string_view body,
                          const std::vector<std::string>& extra_headers = {});
};

// Whether this machine's socket from `client_port` to `server_port` (loopback) is still
// established: a close its peer sent has not been taken in yet.
bool still_established(int client_port, int server_port);

// The text of a reply head: status line, the header lines and the blank line.
std::string wire_head(int status, const std::vector<std::string>& header_lines);

using WireScript = std::function<WireAnswer(const WireRequest&)>;

class WireFake {
 public:
  // Plain HTTP on `address` (an IPv4 or IPv6 loopback address).
  explicit WireFake(WireScript script, std::string address = "127.0.0.1");
  // HTTPS with `certificate`.
  WireFake(WireScript script, const ServerCertificate& certificate, std::string address = "127.0.0.1");
  ~WireFake();
  WireFake(const WireFake&) = delete;
  WireFake& operator=(const WireFake&) = delete;

  // A request head carrying "Expect: 100-continue" is answered with 417 at once (its body left
  // unread and its connection closed), as a server that meets no expectation does.
  void refuse_expectations();

  // Stops taking new connections: the listener's accept queue is filled, so that a client's
  // connect neither succeeds nor is refused but times out (a server that hangs). Connections
  // already open go on. accept_new_connections() takes them again (the queue's filler counts as
  // one connection that ends at once).
  void hold_new_connections();
  void accept_new_connections();

  int port() const;
  // "http://127.0.0.1:<port>" (https, a bracketed IPv6 address where it listens on one)
  std::string base_url() const;
  std::vector<WireRequest> requests() const;
  int connections() const;
  // Waits until `count` requests were read; false after `limit`.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // Waits until the clients of `count` answers left before those answers were all out (a pause
  // ended to find the client gone, or a write failed); false after `limit`.
  bool wait_for_clients_leaving(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // Closes every connection that waits for its next request, then waits until each client's
  // socket has taken the close in (it is no longer established), so that the client's next
  // request meets a connection that is closed, not one that is closing. The number closed.
  int close_idle_connections();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace vlm::testing
