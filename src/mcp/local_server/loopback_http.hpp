// The HTTP/1.1 service of the local MCP endpoint. Every process of every user on the machine can
// connect to it without the token, so its bounds hold before anything is buffered: at most
// kMaxConnections open, a head within its byte and field bounds and deadline, a body within its
// limit and time; nothing is read past a refusal, no interim answer is sent before the checks,
// no header is added but the framing, bodies are passed on as sent. Room for a new connection is made by
// closing the oldest that never had a request pass the checks, else the one idle longest. Every
// connection is served by a thread of its own, so no connection waits for another. Touches the
// network (127.0.0.1 only).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/error/app_error.hpp"
#include "mcp/local_server/http_head.hpp"

namespace vlm::local_mcp {

// Open connections at most, a quarter of the descriptors a process commonly may hold; past it,
// new connections wait in the listener's queue.
inline constexpr std::size_t kMaxConnections = 256;
// A connection may wait this long for the first byte of its next request.
inline constexpr std::chrono::seconds kIdleTime{5};
// From a request's first byte to the end of its head.
inline constexpr std::chrono::seconds kHeadTime{10};

struct HttpRequest {
  HttpHead head;
  std::string body;
};

struct HttpAnswer {
  int status = 200;
  // Sent as given; Content-Length (and Connection: close when the connection ends) are added.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct HttpRoutes {
  // Every complete head comes here before any byte of its body is read; an answer refuses the
  // request, and a body it leaves unread ends the connection after the answer.
  std::function<std::optional<HttpAnswer>(const HttpHead&)> check_head;
  // The body limit: a larger body is answered 413 without being read.
  std::size_t max_body = 0;
  // How long a body may take from the moment its reading begins; past it the answer is 408.
  std::function<std::chrono::steady_clock::duration()> body_time;
  // A request whose head passed and whose body was read in full.
  std::function<HttpAnswer(HttpRequest&&)> serve;
  // Told why, when the listener's loop fails (its wait or an accept failing for good, or its
  // accept path throwing): the server has begun to end as at a stop, and its connections are
  // still ending. Optional.
  std::function<void(const AppError&)> failed;
};

// A failure the listener's loop meets in place of the system's answer; only a test build pins
// one (set_listener_fault_for_tests).
enum class ListenerFault { None, PollFails, AcceptFails, Throws };

#ifdef VLM_TEST_BUILD
// Test builds only: from now on the listener's wait fails, its accept fails, or its accept path
// throws std::bad_alloc, at its next wake-up; none gives the system's answers back.
void set_listener_fault_for_tests(std::optional<ListenerFault> fault);
// Test builds only: from now on each accept takes its connection from the queue and fails with
// `error` (an errno value), as the system does for a connection with a network error pending;
// none gives the system's answers back.
void set_accept_error_for_tests(std::optional<int> error);
#endif

class LoopbackHttpServer {
 public:
  // Listens on 127.0.0.1 at a port the system picks; the port is not shared with any other socket.
  static Result<std::unique_ptr<LoopbackHttpServer>> listen_loopback();
  ~LoopbackHttpServer();
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  int port() const;

  // The server task: serves until stop() or abort(), then closes the listener and returns once
  // every connection has ended. Fails when waiting or accepting fails for good or the accept
  // path throws: the server then ends as at stop(), and returns once every connection has ended.
  Status serve(const HttpRoutes& routes);

  // Accepts nothing more; idle connections and those whose head is still arriving close at once,
  // a request in progress is answered and its connection closed. Safe to repeat, and before
  // serve() has begun.
  void stop();
  // As stop, and every connection closes at its next wait, whatever it was doing.
  void abort();
  // From now on a stop is an abort, and at once if the server is stopping already: at the
  // program's end nothing waits for a peer, only for a request being served.
  void abort_at_stop();

 private:
  struct State;
  explicit LoopbackHttpServer(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace vlm::local_mcp
