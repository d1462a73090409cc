#include "mcp/local_server/loopback_http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "core/logging/guarded.hpp"
#include "core/platform/unique_fd.hpp"
#include "core/util/test_pin.hpp"

namespace vlm::local_mcp {

namespace {

using Clock = std::chrono::steady_clock;

util::TestPin<ListenerFault> g_test_listener_fault;
// An errno value; 0 for the system's own answer.
util::TestPin<int> g_test_accept_error;

// What one read asks for; a head never grows past kMaxHeadBytes whatever this is.
constexpr std::size_t kReadChunk = 16'384;
// How long the peer may leave an answer unread before the connection is given up.
constexpr auto kWriteTime = std::chrono::seconds(10);
// After the last answer of a connection whose peer may still be sending (a body that was
// refused unread), what it sends is dropped for this long, or this much, before the socket
// closes: closed at once with bytes unread, the system would reset the connection, and a peer
// still writing would never see the answer.
constexpr auto kLingerTime = std::chrono::seconds(1);
constexpr std::size_t kLingerBytes = 1 << 20;

std::string_view reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 202: return "Accepted";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 413: return "Payload Too Large";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

void set_event(int fd) {
  const std::uint64_t one = 1;
  (void)!::write(fd, &one, sizeof(one));
}

void clear_event(int fd) {
  std::uint64_t count = 0;
  (void)!::read(fd, &count, sizeof(count));
}

// Waiting for a request, its head arriving, past the checks, or done and dropping what the
// peer still sends.
enum class Stage { Waiting, Head, Busy, Closing };

struct Connection {
  std::uint64_t id = 0;
  platform::UniqueFd socket;
  Stage stage = Stage::Waiting;
  Clock::time_point since;
  // Whether a request of this connection ever passed the head checks.
  bool checked = false;
  bool evicted = false;
  std::thread thread;
};

// The order in which connections are closed to make room, lowest first; none for one that must
// not be: a connection only dropping bytes; one that never had a request pass the checks (what
// anyone can open); one of a checked peer that is idle, with nothing of a next request in sight
// (closing it while a request is on its way would fail that request).
std::optional<int> eviction_rank(const Connection& connection) {
  if (connection.evicted) return std::nullopt;
  if (connection.stage == Stage::Closing) return 0;
  if (connection.stage == Stage::Busy) return std::nullopt;
  if (!connection.checked) return 1;
  int pending = 0;
  if (connection.stage != Stage::Waiting || ::ioctl(connection.socket.get(), FIONREAD, &pending) != 0 || pending > 0) {
    return std::nullopt;
  }
  return 2;
}

bool http_1_1_or_later(const HttpHead& head) {
  return head.version_major > 1 || (head.version_major == 1 && head.version_minor >= 1);
}

bool keeps_alive(const HttpHead& head) { return !head.lists("Connection", "close") && http_1_1_or_later(head); }

// What the listener and its connections share.
struct ServerState {
  platform::UniqueFd listener;
  int port = 0;
  // Each set once and never cleared: the stop, the abort.
  platform::UniqueFd stop_event;
  platform::UniqueFd abort_event;
  // Set by a connection that ended, so the acceptor joins its thread.
  platform::UniqueFd ended_event;
  std::atomic<bool> stopping{false};
  // Under the mutex: whether a stop aborts as well.
  bool abort_at_stop = false;

  std::mutex mutex;
  // A connection ended or can be closed for a new one, or the server stops.
  std::condition_variable changed;
  std::map<std::uint64_t, std::shared_ptr<Connection>> open;
  std::vector<std::thread> ended;
  std::uint64_t next_id = 0;
};

using State = ServerState;

// One connection, served on its own thread from its first byte to its close.
class ConnectionTask {
 public:
  ConnectionTask(State& server, std::shared_ptr<Connection> connection, const HttpRoutes& routes)
      : server_(server), connection_(std::move(connection)), routes_(routes), socket_(connection_->socket.get()) {}

  // Whatever ends the task, the socket closes and the acceptor learns of it.
  ~ConnectionTask() {
    {
      std::lock_guard lock(server_.mutex);
      connection_->socket.reset();
      if (connection_->thread.joinable()) server_.ended.push_back(std::move(connection_->thread));
      server_.open.erase(connection_->id);
    }
    server_.changed.notify_all();
    set_event(server_.ended_event.get());
  }

  ConnectionTask(const ConnectionTask&) = delete;
  ConnectionTask& operator=(const ConnectionTask&) = delete;

  void run() {
    for (bool first = true;; first = false) {
      // A new connection has waited since it was accepted; a kept one since its last answer.
      if (!enter(Stage::Waiting, !first)) return;
      // Bytes a peer sent ahead (the next request of a pipeline) are served first.
      if (buffer_.empty() && read_more(kReadChunk, Clock::now() + kIdleTime, true) != Io::Done) return;
      if (!enter(Stage::Head, false)) return;
      auto head = read_head();
      if (!head || !enter(Stage::Busy)) return;
      if (!serve_request(std::move(*head))) return;
    }
  }

 private:
  enum class Io { Done, Closed, TimedOut, Stopped, Aborted };
  enum class BodyEnd { Read, Late, Unreadable, Gone };

  // Moves the connection to `stage`, from now on unless `restart_clock` is false; false once it
  // was closed for a newer one.
  bool enter(Stage stage, bool restart_clock = true) {
    {
      std::lock_guard lock(server_.mutex);
      if (connection_->evicted) return false;
      connection_->stage = stage;
      // A connection only dropping bytes goes first.
      if (stage == Stage::Closing) {
        connection_->since = Clock::time_point::min();
      } else if (restart_clock) {
        connection_->since = Clock::now();
      }
    }
    if (stage != Stage::Busy) server_.changed.notify_all();
    return true;
  }

  // Waits for the socket to be ready for `events` until `deadline`; a stop ends the wait only
  // where `stop_ends`, an abort always.
  Io wait(short events, Clock::time_point deadline, bool stop_ends) {
    for (;;) {
      std::array<pollfd, 3> watched{pollfd{socket_, events, 0}, pollfd{server_.abort_event.get(), POLLIN, 0},
                                    pollfd{server_.stop_event.get(), POLLIN, 0}};
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return Io::TimedOut;
      const int ready = ::poll(watched.data(), stop_ends ? 3 : 2, static_cast<int>(std::min<long long>(left, INT_MAX)));
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0 || watched[1].revents != 0) return Io::Aborted;
      if (stop_ends && watched[2].revents != 0) return Io::Stopped;
      if (watched[0].revents != 0) return Io::Done;
    }
  }

  // Receives at most `most` bytes into `into`; `got` is how many came.
  Io receive(char* into, std::size_t most, std::size_t& got, Clock::time_point deadline, bool stop_ends) {
    for (;;) {
      if (const Io woke = wait(POLLIN, deadline, stop_ends); woke != Io::Done) return woke;
      const ssize_t received = ::recv(socket_, into, most, 0);
      if (received > 0) {
        got = static_cast<std::size_t>(received);
        return Io::Done;
      }
      if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
      return Io::Closed;
    }
  }

  // Appends at most `most` bytes to the buffer.
  Io read_more(std::size_t most, Clock::time_point deadline, bool stop_ends) {
    const std::size_t had = buffer_.size();
    buffer_.resize(had + most);
    std::size_t got = 0;
    const Io read = receive(buffer_.data() + had, most, got, deadline, stop_ends);
    buffer_.resize(had + got);
    return read;
  }

  bool send_all(std::string_view first, std::string_view second = {}) {
    std::array<iovec, 2> parts{iovec{const_cast<char*>(first.data()), first.size()},
                               iovec{const_cast<char*>(second.data()), second.size()}};
    std::size_t part = 0;
    while (part < parts.size()) {
      if (parts[part].iov_len == 0) {
        ++part;
        continue;
      }
      msghdr message{};
      message.msg_iov = parts.data() + part;
      message.msg_iovlen = parts.size() - part;
      const ssize_t sent = ::sendmsg(socket_, &message, MSG_NOSIGNAL);
      if (sent < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
        if (wait(POLLOUT, Clock::now() + kWriteTime, false) != Io::Done) return false;
        continue;
      }
      for (auto left = static_cast<std::size_t>(sent); left > 0 && part < parts.size();) {
        const std::size_t taken = std::min(left, parts[part].iov_len);
        parts[part].iov_base = static_cast<char*>(parts[part].iov_base) + taken;
        parts[part].iov_len -= taken;
        left -= taken;
        if (parts[part].iov_len == 0) ++part;
      }
    }
    return true;
  }

  // The next head, or none when the connection ends (refused 400 when it is malformed or
  // outgrows its bounds; closed when it is not complete by its deadline).
  std::optional<HttpHead> read_head() {
    HeadScanner scanner;
    const auto deadline = Clock::now() + kHeadTime;
    for (;;) {
      switch (scanner.scan(buffer_)) {
        case HeadScanner::State::Complete: {
          auto head = parse_http_head(std::string_view(buffer_).substr(0, scanner.length()));
          buffer_.erase(0, scanner.length());
          if (!head) {
            refuse_and_close(400);
            return std::nullopt;
          }
          return head;
        }
        case HeadScanner::State::TooLarge: refuse_and_close(400); return std::nullopt;
        case HeadScanner::State::Incomplete: break;
      }
      // One byte past the bound is enough to tell that the head is too large.
      if (read_more(kMaxHeadBytes + 1 - buffer_.size(), deadline, true) != Io::Done) return std::nullopt;
    }
  }

  // The next `size` bytes of the body, the buffered ones first.
  BodyEnd take_exact(std::string& body, std::size_t size, Clock::time_point deadline) {
    const std::size_t buffered = std::min(size, buffer_.size());
    body.append(buffer_, 0, buffered);
    buffer_.erase(0, buffered);
    std::size_t filled = body.size();
    body.resize(filled + size - buffered);
    while (filled < body.size()) {
      std::size_t got = 0;
      if (const auto read = body_io(receive(body.data() + filled, body.size() - filled, got, deadline, false));
          read != BodyEnd::Read) {
        return read;
      }
      filled += got;
    }
    return BodyEnd::Read;
  }

  static BodyEnd body_io(Io io) {
    switch (io) {
      case Io::Done: return BodyEnd::Read;
      case Io::TimedOut: return BodyEnd::Late;
      // A peer that ends its side before the body is complete sent a body that cannot be read.
      case Io::Closed: return BodyEnd::Unreadable;
      case Io::Stopped:
      case Io::Aborted: return BodyEnd::Gone;
    }
    return BodyEnd::Gone;
  }

  BodyEnd read_body(const BodyFraming& framing, std::string& body) {
    const auto deadline = Clock::now() + routes_.body_time();
    if (framing.kind == BodyFraming::Kind::Length)
      return take_exact(body, static_cast<std::size_t>(framing.length), deadline);
    ChunkedBodyDecoder chunks(routes_.max_body);
    for (;;) {
      std::size_t taken = 0;
      const auto state = chunks.decode(buffer_, taken, body);
      buffer_.erase(0, taken);
      if (state == ChunkedBodyDecoder::State::Complete) return BodyEnd::Read;
      if (state == ChunkedBodyDecoder::State::Unreadable) return BodyEnd::Unreadable;
      if (const auto read = body_io(read_more(kReadChunk, deadline, false)); read != BodyEnd::Read) return read;
    }
  }

  // Checks, reads the body, serves; false once the connection is to end.
  bool serve_request(HttpHead head) {
    const BodyFraming framing = body_framing(head);
    const bool head_only = head.method == "HEAD";
    const bool keep = keeps_alive(head);
    if (auto refusal = routes_.check_head(head)) {
      // A body left unread would be taken for the next request.
      const bool unread = framing.kind != BodyFraming::Kind::None;
      return answer(*refusal, head_only, keep && !unread);
    }
    {
      std::lock_guard lock(server_.mutex);
      connection_->checked = true;
    }
    if (framing.kind == BodyFraming::Kind::Unreadable ||
        (framing.kind == BodyFraming::Kind::Length && framing.length > routes_.max_body)) {
      return answer(HttpAnswer{.status = 413}, head_only, false);
    }
    std::string body;
    if (framing.kind != BodyFraming::Kind::None) {
      // The peer that asked may wait for this before it sends its body; nobody gets it unchecked.
      // Only HTTP/1.1 and later know of it.
      if (http_1_1_or_later(head) && head.lists("Expect", "100-continue") && !send_all("HTTP/1.1 100 Continue\r\n\r\n")) {
        return false;
      }
      switch (read_body(framing, body)) {
        case BodyEnd::Read: break;
        case BodyEnd::Late: return answer(HttpAnswer{.status = 408}, head_only, false);
        case BodyEnd::Unreadable: return answer(HttpAnswer{.status = 413}, head_only, false);
        case BodyEnd::Gone: return false;
      }
    }
    const HttpAnswer served = routes_.serve(HttpRequest{.head = std::move(head), .body = std::move(body)});
    return answer(served, head_only, keep);
  }

  // Sends the answer; false when the connection ends with it.
  bool answer(const HttpAnswer& answer, bool head_only, bool keep) {
    const bool close = !keep || server_.stopping.load();
    std::string text = "HTTP/1.1 " + std::to_string(answer.status) + " ";
    text += reason_phrase(answer.status);
    text += "\r\n";
    for (const auto& [name, value] : answer.headers) text += name + ": " + value + "\r\n";
    text += "Content-Length: " + std::to_string(answer.body.size()) + "\r\n";
    if (close) text += "Connection: close\r\n";
    text += "\r\n";
    if (!send_all(text, head_only ? std::string_view() : std::string_view(answer.body))) return false;
    if (close) linger();
    return !close;
  }

  void refuse_and_close(int status) { answer(HttpAnswer{.status = status}, false, false); }

  // Ends our side and drops what the peer still sends, within bounds, so that it reads the
  // answer rather than a reset.
  void linger() {
    if (!enter(Stage::Closing)) return;
    ::shutdown(socket_, SHUT_WR);
    const auto deadline = Clock::now() + kLingerTime;
    std::array<char, kReadChunk> dropped;
    for (std::size_t total = 0; total < kLingerBytes;) {
      std::size_t got = 0;
      if (receive(dropped.data(), dropped.size(), got, deadline, true) != Io::Done) return;
      total += got;
    }
  }

  State& server_;
  std::shared_ptr<Connection> connection_;
  const HttpRoutes& routes_;
  const int socket_;
  // What was read and not yet used: a head in progress, or bytes the peer sent ahead.
  std::string buffer_;
};

void join_ended(State& server) {
  std::vector<std::thread> ended;
  {
    std::lock_guard lock(server.mutex);
    ended.swap(server.ended);
  }
  for (auto& thread : ended) thread.join();
}

// Waits until one more connection may open, closing the oldest that has no request past the
// checks when every place is taken; false once the server stops.
bool make_room(State& server) {
  std::unique_lock lock(server.mutex);
  while (server.open.size() >= kMaxConnections) {
    if (server.stopping.load()) return false;
    std::size_t closing = 0;
    std::shared_ptr<Connection> first;
    std::optional<int> first_rank;
    for (const auto& [id, connection] : server.open) {
      if (connection->evicted) ++closing;
      const auto rank = eviction_rank(*connection);
      if (rank && (!first_rank || *rank < *first_rank || (*rank == *first_rank && connection->since < first->since))) {
        first = connection;
        first_rank = rank;
      }
    }
    if (server.open.size() - closing >= kMaxConnections && first) {
      first->evicted = true;
      // Its thread wakes at once and closes the socket; until then it counts as open.
      ::shutdown(first->socket.get(), SHUT_RDWR);
    }
    server.changed.wait(lock);
  }
  return !server.stopping.load();
}

void start_connection(State& server, platform::UniqueFd socket, const HttpRoutes& routes) {
  auto connection = std::make_shared<Connection>();
  std::lock_guard lock(server.mutex);
  connection->id = server.next_id++;
  connection->socket = std::move(socket);
  connection->since = Clock::now();
  server.open.emplace(connection->id, connection);
  try {
    // Under the lock: the task's end takes its own thread handle, which must be in place.
    connection->thread = threads::start_thread(
        "mcp connection", [&server, connection, &routes] { ConnectionTask(server, connection, routes).run(); });
  } catch (const std::system_error&) {
    // No thread for it: the connection closes unanswered.
    server.open.erase(connection->id);
  } catch (...) {
    // Nor is one left counted as open without a thread that would end it.
    server.open.erase(connection->id);
    throw;
  }
}

// Whether the listener goes on after accept failed with `error`: the peer gave up while it waited,
// another wake-up took it, or a network error was pending on the new connection, which the system
// then drops (accept(2) has these retried as EAGAIN is). Whatever else fails (EBADF, EINVAL,
// ENOTSOCK, EFAULT and the like) fails on every try.
bool accept_error_passes(int error) {
  switch (error) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH: return true;
    default: return false;
  }
}

// Accepts connections until a stop or an abort (success), or until waiting or accepting fails
// for good (the error).
Status accept_until_stopped(State& server, const HttpRoutes& routes) {
  for (;;) {
    join_ended(server);
    std::array<pollfd, 4> watched{pollfd{server.listener.get(), POLLIN, 0}, pollfd{server.stop_event.get(), POLLIN, 0},
                                  pollfd{server.abort_event.get(), POLLIN, 0}, pollfd{server.ended_event.get(), POLLIN, 0}};
    const int ready = ::poll(watched.data(), watched.size(), -1);
    const int poll_error = ready < 0 ? errno : 0;
    const ListenerFault fault = g_test_listener_fault.value_or(ListenerFault::None);
    if (ready < 0 || fault == ListenerFault::PollFails) {
      const int error = fault == ListenerFault::PollFails ? EINVAL : poll_error;
      if (error == EINTR) continue;
      return fail(AppError::io_from_errno(error, "wait on the local MCP listener"));
    }
    if (watched[1].revents != 0 || watched[2].revents != 0) return {};
    if (watched[3].revents != 0) clear_event(server.ended_event.get());
    if (watched[0].revents == 0) continue;
    if (!make_room(server)) return {};
    if (fault == ListenerFault::Throws) throw std::bad_alloc();
    platform::UniqueFd socket(fault == ListenerFault::AcceptFails
                                  ? -1
                                  : ::accept4(server.listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    int error = fault == ListenerFault::AcceptFails ? EINVAL : socket ? 0 : errno;
    if (const int pending = g_test_accept_error.value_or(0); pending != 0 && socket) {
      socket.reset();
      error = pending;
    }
    if (!socket) {
      if (accept_error_passes(error)) continue;
      if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
        // The process is out of descriptors or memory for now; one of ours ending frees some.
        std::unique_lock lock(server.mutex);
        server.changed.wait_for(lock, std::chrono::milliseconds(100));
        continue;
      }
      return fail(AppError::io_from_errno(error, "accept a local MCP connection"));
    }
    const int on = 1;
    // Answers go out in one write; nothing is gained by holding them back.
    (void)::setsockopt(socket.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    start_connection(server, std::move(socket), routes);
  }
}

Result<platform::UniqueFd> new_event() {
  platform::UniqueFd event(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!event) return fail(AppError::io_from_errno(errno, "create an event for the local MCP listener"));
  return event;
}

}  // namespace

struct LoopbackHttpServer::State : ServerState {};

LoopbackHttpServer::LoopbackHttpServer(std::unique_ptr<State> state) : state_(std::move(state)) {}

LoopbackHttpServer::~LoopbackHttpServer() = default;

Result<std::unique_ptr<LoopbackHttpServer>> LoopbackHttpServer::listen_loopback() {
  auto state = std::make_unique<State>();
  // Neither SO_REUSEADDR nor SO_REUSEPORT: no other socket, of this user or another, may bind
  // the port while it listens.
  state->listener.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!state->listener) return fail(AppError::io_from_errno(errno, "bind 127.0.0.1:0"));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = 0;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(state->listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    return fail(AppError::io_from_errno(errno, "bind 127.0.0.1:0"));
  }
  if (::listen(state->listener.get(), SOMAXCONN) != 0) return fail(AppError::io_from_errno(errno, "listen on 127.0.0.1"));
  socklen_t length = sizeof(address);
  if (::getsockname(state->listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return fail(AppError::io_from_errno(errno, "read the local MCP listener's address"));
  }
  state->port = ntohs(address.sin_port);
  for (auto* event : {&state->stop_event, &state->abort_event, &state->ended_event}) {
    auto made = new_event();
    if (!made) return fail(std::move(made.error()));
    *event = std::move(*made);
  }
  return std::unique_ptr<LoopbackHttpServer>(new LoopbackHttpServer(std::move(state)));
}

int LoopbackHttpServer::port() const { return state_->port; }

#ifdef VLM_TEST_BUILD
void set_listener_fault_for_tests(std::optional<ListenerFault> fault) { g_test_listener_fault.set(fault); }
void set_accept_error_for_tests(std::optional<int> error) { g_test_accept_error.set(error); }
#endif

Status LoopbackHttpServer::serve(const HttpRoutes& routes) {
  State& server = *state_;
  Status outcome = {};
  try {
    outcome = accept_until_stopped(server, routes);
  } catch (...) {
    outcome = fail(threads::abnormal_end("local MCP listener loop"));
  }
  if (!outcome) {
    // However the loop failed, the server ends as at a stop, and its owner learns of it while
    // the connections are still ending.
    stop();
    if (routes.failed) (void)run_guarded("local MCP listener failure", [&] { routes.failed(outcome.error()); });
  }
  // What still waits in the listener's queue is refused.
  server.listener.reset();
  {
    std::unique_lock lock(server.mutex);
    server.changed.wait(lock, [&] { return server.open.empty(); });
  }
  join_ended(server);
  return outcome;
}

void LoopbackHttpServer::stop() {
  bool aborts = false;
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping.store(true);
    aborts = state_->abort_at_stop;
  }
  set_event(state_->stop_event.get());
  if (aborts) set_event(state_->abort_event.get());
  state_->changed.notify_all();
}

void LoopbackHttpServer::abort() {
  stop();
  set_event(state_->abort_event.get());
}

void LoopbackHttpServer::abort_at_stop() {
  bool stopped = false;
  {
    std::lock_guard lock(state_->mutex);
    state_->abort_at_stop = true;
    stopped = state_->stopping.load();
  }
  if (stopped) abort();
}

}  // namespace vlm::local_mcp
