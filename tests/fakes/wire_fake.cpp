/*
 * Runs a listening socket with one acceptor thread and one thread for each accepted connection,
 * which reads requests into a buffer, records them, asks the script for an answer and writes its
 * steps out. What the threads and the test share sits in one state object under a single mutex,
 * and one condition variable announces each change of it. Threads that sit in poll cannot see that
 * variable, so they are woken through eventfds. The script and the TLS context have to be set
 * before the start, because the acceptor may use them at once. Stopping joins the acceptor first
 * and the connection threads after it, so the list of connections no longer grows while it is
 * walked.
 */
#include "fakes/wire_fake.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <fstream>
#include <list>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "fakes/full_queue.hpp"
#include "fakes/test_ca.hpp"

namespace vlm::testing {
namespace {

using Clock = std::chrono::steady_clock;

// The sizes are compared first because std::equal reads as many characters of b as a has. The
// casts keep a byte above 0x7F from reaching tolower as a negative number, which is undefined.
bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The result points into the caller's characters, so serve() copies it into a string before it
// reads the next line.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A code outside the list still gives a well-formed status line: 503 becomes "HTTP/1.1 503
// Status".
std::string reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 417: return "Expectation Failed";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

// The fake's own descriptors sit at this number and above, apart from the low numbers that the
// code under test gets, as a server in another process would: a number the client closes is not
// taken over by the fake at once, so what the client does with numbers it closed shows.
constexpr int kFirstOwnDescriptor = 512;

// `fd` moved to a number of the fake's own range (kept where it is when the range is full).
int to_own_range(int fd) {
  // A negative number passes through, so the result of a failed accept4 can be wrapped directly
  // and tested afterwards.
  if (fd < 0) return fd;
  // Takes the lowest free number from 512 up. If accept4 gave 9, the connection lives on at 512,
  // say, and 9 is free again for the code under test.
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, kFirstOwnDescriptor);
  if (moved < 0) return fd;
  ::close(fd);
  return moved;
}

}  // namespace

// From the kernel's tables.
bool still_established(int client_port, int server_port) {
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    // The first line of each table holds the column titles.
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      // An endpoint reads like "0100007F:1F90"; the part after the last colon is the port in
      // hexadecimal, here 8080.
      auto port_of = [](const std::string& endpoint) {
        return std::stoi(endpoint.substr(endpoint.rfind(':') + 1), nullptr, 16);
      };
      // State 01 is an established connection. Both ends of a loopback connection are in the
      // table, and asking for the client's port as the local one picks the client's end.
      if (port_of(local) == client_port && port_of(remote) == server_port && state == "01") return true;
    }
  }
  return false;
}

// A header sent with an empty value gives an empty string, an absent one gives nullopt.
std::optional<std::string> WireRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (same_name(n, name)) return v;
  }
  return std::nullopt;
}

std::vector<std::string> WireRequest::header_names() const {
  std::vector<std::string> names;
  for (const auto& [n, v] : headers) names.push_back(n);
  return names;
}

// Each line gets its CRLF here, so callers pass lines without one. With no lines at all the blank
// line still follows the status line.
std::string wire_head(int status, const std::vector<std::string>& header_lines) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
  for (const auto& line : header_lines) out += line + "\r\n";
  return out + "\r\n";
}

// Content-Length is written for an empty body too, since the connection stays open and the client
// needs to know where the reply ends. The extra lines are added after it and replace nothing.
WireAnswer WireAnswer::reply(int status, std::string_view content_type, std::string_view body,
                             const std::vector<std::string>& extra_headers) {
  std::vector<std::string> lines;
  if (!content_type.empty()) lines.push_back("Content-Type: " + std::string(content_type));
  lines.push_back("Content-Length: " + std::to_string(body.size()));
  lines.insert(lines.end(), extra_headers.begin(), extra_headers.end());
  return WireAnswer{.steps = {Step{std::chrono::milliseconds(0), wire_head(status, lines) + std::string(body)}}};
}

struct WireFake::State {
  struct Connection {
    int index = 0;
    int fd = -1;
    int wake = -1;  // eventfd: the fake wants this connection closed if idle, or stops
    SSL* ssl = nullptr;
    // Kept apart from the socket because close_idle_connections() needs it after the descriptor
    // was closed.
    int client_port = 0;
    // Under the state's mutex: an answer is being made or written; the connection waits for its
    // next request after one it answered; it was asked to close while idle.
    bool answering = false;
    // Becomes true only after an answer that leaves the connection open, so one that has not sent
    // a request yet does not count as idle.
    bool idle = false;
    bool closing = false;
    // Set under the mutex right after the descriptor was closed; from then on `fd` may be the
    // number of something else.
    bool done = false;
    std::thread thread;
  };

  WireScript script;
  SSL_CTX* tls = nullptr;
  bool v6 = false;
  std::string address;
  int listener = -1;
  int listener_wake = -1;
  int port = 0;
  bool refuse_expect = false;

  mutable std::mutex mutex;
  // Shared by waiters with different conditions, which is why changes are announced with
  // notify_all and each wait checks its own predicate.
  mutable std::condition_variable changed;
  bool stopping = false;
  std::vector<WireRequest> requests;
  std::size_t clients_left = 0;
  // A list, because each thread keeps a reference to its element while more are added.
  std::list<Connection> connections;
  int accepted = 0;
  std::thread acceptor;
  // New connections are left in the listener's full queue; the acceptor has seen it.
  bool holding = false;
  // The acceptor's reply to `holding`: it has read the flag and polls without the listener.
  bool acceptor_holds = false;
  int filler = -1;

  // Runs as well when a constructor of WireFake throws, since the destructor of WireFake is not
  // called then.
  ~State() {
    if (tls) SSL_CTX_free(tls);
  }

  // Waits until the socket or the wake signal can be read; false for the wake.
  static bool wait_readable(Connection& c) {
    // Bytes that OpenSSL has already decrypted no longer show on the socket, so poll could wait
    // forever for them.
    if (c.ssl && SSL_pending(c.ssl) > 0) return true;
    pollfd entries[2] = {{c.fd, POLLIN, 0}, {c.wake, POLLIN, 0}};
    for (;;) {
      if (::poll(entries, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      // The wake wins when both are ready. Nothing reads this eventfd, so once signalled it ends
      // each later wait of the connection too.
      return (entries[1].revents & POLLIN) == 0;
    }
  }

  static long read_some(Connection& c, char* buffer, std::size_t size) {
    if (c.ssl) return SSL_read(c.ssl, buffer, static_cast<int>(size));
    return ::recv(c.fd, buffer, size, 0);
  }

  // Goes on after a partial write. Empty bytes succeed without a call, so a step can be a pause
  // alone.
  static bool write_all(Connection& c, std::string_view bytes) {
    while (!bytes.empty()) {
      // MSG_NOSIGNAL covers only the plain send; the write inside SSL_write relies on SIGPIPE
      // being blocked in the connection's thread.
      const long n = c.ssl ? SSL_write(c.ssl, bytes.data(), static_cast<int>(bytes.size()))
                           : ::send(c.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  static void close_connection(Connection& c) {
    if (c.ssl) {
      // Sends the close_notify without waiting for the client's own. It has to come before the
      // socket is closed, and SSL_free leaves the descriptor open because SSL_set_fd does not hand
      // it over.
      SSL_shutdown(c.ssl);
      SSL_free(c.ssl);
      c.ssl = nullptr;
    }
    ::close(c.fd);
  }

  // Waits `pause` unless the fake stops first; false when it stops.
  bool pause(std::chrono::milliseconds pause) {
    std::unique_lock lock(mutex);
    // wait_for returns the predicate's last value, true when the fake stops. Other notifications
    // only cause a new check, and the wait goes on for the time that is left.
    return !changed.wait_for(lock, pause, [this] { return stopping; });
  }

  // Whether the client has closed its side (its FIN is in, whatever data came before it).
  static bool client_gone(Connection& c) {
    pollfd entry{c.fd, POLLRDHUP, 0};
    return ::poll(&entry, 1, 0) > 0 && (entry.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  }

  void note_client_left() {
    {
      std::lock_guard lock(mutex);
      ++clients_left;
    }
    changed.notify_all();
  }

  // Holds the connection until the client leaves or the fake stops.
  static void hold(Connection& c) {
    pollfd entries[2] = {{c.fd, POLLIN | POLLRDHUP, 0}, {c.wake, POLLIN, 0}};
    while (::poll(entries, 2, -1) < 0 && errno == EINTR) {
    }
  }

  // Returning is how a connection ends; the thread that called this closes it. The buffer outlives
  // each request, so bytes of the next one that arrived early are kept.
  void serve(Connection& c) {
    // A failed handshake ends the connection without recording a request.
    if (c.ssl && SSL_accept(c.ssl) != 1) return;
    std::string buffer;
    int served = 0;
    char chunk[65536];
    for (;;) {
      // The head.
      std::size_t end = std::string::npos;
      // The buffer is searched before the socket is read, so a request that came along with the
      // previous one is served at once.
      while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
        if (!wait_readable(c)) return;  // woken: asked to close while idle, or stopping
        {
          // Both flags are handled under one lock with close_idle_connections(). Either `idle` is
          // cleared first and the connection is passed over there, or `closing` is seen here and
          // no new request is begun.
          std::lock_guard lock(mutex);
          c.idle = false;
          if (c.closing) return;
        }
        const long n = read_some(c, chunk, sizeof chunk);
        if (n <= 0) return;
        buffer.append(chunk, static_cast<std::size_t>(n));
      }
      WireRequest request;
      request.head_at = Clock::now();
      request.body_at = request.head_at;
      request.connection = c.index;
      request.on_connection = served;
      std::istringstream head(buffer.substr(0, end));
      // The extra 4 is the blank line's "\r\n\r\n"; what stays is the start of the body.
      buffer.erase(0, end + 4);
      std::string line;
      std::getline(head, line);
      // getline cuts at the line feed and leaves the carriage return behind.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      std::istringstream first(line);
      first >> request.method >> request.target;
      std::size_t length = 0;
      while (std::getline(head, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        std::string value(trim(std::string_view(line).substr(colon + 1)));
        // A value that is not a number leaves the length at 0, and the request is taken as one
        // without a body.
        if (same_name(name, "Content-Length")) std::from_chars(value.data(), value.data() + value.size(), length);
        request.headers.emplace_back(std::move(name), std::move(value));
      }
      if (refuse_expect && request.header("Expect")) {
        {
          std::lock_guard lock(mutex);
          // Recorded before the reply goes out, so a client that has the 417 finds its request in
          // requests(). The recorded body is empty.
          requests.push_back(request);
        }
        changed.notify_all();
        write_all(c, wire_head(417, {"Content-Length: 0", "Connection: close"}));
        return;
      }
      // The body.
      bool first_byte = true;
      while (buffer.size() < length) {
        // Part of the body came in with the head. With a length of 10 and 4 bytes here, the time
        // is taken now and the other 6 are read below; with all 10 here the loop does not run and
        // body_at stays equal to head_at.
        if (!buffer.empty() && first_byte) {
          request.body_at = Clock::now();
          first_byte = false;
        }
        if (!wait_readable(c)) return;
        const long n = read_some(c, chunk, sizeof chunk);
        if (n <= 0) return;
        if (first_byte) {
          request.body_at = Clock::now();
          first_byte = false;
        }
        buffer.append(chunk, static_cast<std::size_t>(n));
      }
      request.body = buffer.substr(0, length);
      buffer.erase(0, length);
      ++served;
      {
        std::lock_guard lock(mutex);
        // The request is visible before its answer is made, so wait_for_requests() can return
        // while the script still pauses. `answering` changes under the same lock, so
        // close_idle_connections() waits for this answer.
        requests.push_back(request);
        c.answering = true;
      }
      changed.notify_all();
      const After after = answer_request(c, request);
      {
        // Both flags change in one step, so no one sees a connection that is neither answering nor
        // idle between two requests.
        std::lock_guard lock(mutex);
        c.answering = false;
        c.idle = after == After::Next;
      }
      changed.notify_all();
      if (after == After::Hold) hold(c);
      if (after != After::Next) return;
    }
  }

  // What becomes of the connection once an answer is out.
  enum class After { Next, Close, Hold };

  // Answers one request as the script says.
  After answer_request(Connection& c, const WireRequest& request) {
    {
      // Called without the mutex, so a script may ask the fake for its requests. Several
      // connection threads can be in the script at once, so it has to guard what it shares itself.
      const WireAnswer answer = script(request);
      if (answer.close_without_reply) return After::Close;
      for (const auto& step : answer.steps) {
        if (step.pause.count() > 0) {
          if (!pause(step.pause)) return After::Close;
          // Checked before the write because a first write to a client that has gone can still
          // succeed into the kernel's buffer.
          if (client_gone(c)) {
            note_client_left();
            return After::Close;
          }
        }
        if (!write_all(c, step.bytes)) {
          note_client_left();
          return After::Close;
        }
      }
      // Holding takes precedence when an answer asks for both.
      if (answer.hold_after) return After::Hold;
      return answer.close_after ? After::Close : After::Next;
    }
  }

  void accept_loop() {
    for (;;) {
      bool hold = false;
      {
        std::lock_guard lock(mutex);
        if (stopping) return;
        hold = holding;
        // Published before the poll, so that hold_new_connections() learns when this thread has
        // stopped looking at the listener.
        acceptor_holds = hold;
      }
      changed.notify_all();
      // While held, the listener is not looked at (poll skips a negative descriptor).
      pollfd entries[2] = {{hold ? -1 : listener, POLLIN, 0}, {listener_wake, POLLIN, 0}};
      if (::poll(entries, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (entries[1].revents & POLLIN) {
        // The read sets the counter back to zero; otherwise poll would return at once in each
        // later round. Several signals before it count as one.
        std::uint64_t count = 0;
        (void)::read(listener_wake, &count, sizeof count);
        continue;  // stopping, or holding changed
      }
      sockaddr_storage peer{};
      socklen_t peer_length = sizeof peer;
      const int fd = to_own_range(::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &peer_length, SOCK_CLOEXEC));
      if (fd < 0) continue;
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::lock_guard lock(mutex);
      // The fake began to stop after poll returned, so this connection gets no thread.
      if (stopping) {
        ::close(fd);
        return;
      }
      Connection& c = connections.emplace_back();
      c.index = accepted++;
      c.fd = fd;
      c.wake = to_own_range(::eventfd(0, EFD_CLOEXEC));
      c.client_port = peer.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&peer)->sin6_port)
                                                 : ntohs(reinterpret_cast<sockaddr_in*>(&peer)->sin_port);
      if (tls) {
        c.ssl = SSL_new(tls);
        SSL_set_fd(c.ssl, fd);
      }
      c.thread = std::thread([this, &c] {
        // A write to a client that left fails with EPIPE instead of ending the test.
        sigset_t pipe_only;
        sigemptyset(&pipe_only);
        sigaddset(&pipe_only, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr);
        serve(c);
        {
          // Closed under the lock, so that stop() never shuts down a descriptor number reused since.
          std::lock_guard lock(mutex);
          close_connection(c);
          c.done = true;
          c.idle = false;
        }
        changed.notify_all();
      });
    }
  }

  void start() {
    listener = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    listener_wake = ::eventfd(0, EFD_CLOEXEC);
    const int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Zeroed, so the port is 0 and the kernel picks a free one, which getsockname reads back
    // below.
    sockaddr_storage bound{};
    socklen_t length = 0;
    if (v6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&bound);
      a->sin6_family = AF_INET6;
      if (::inet_pton(AF_INET6, address.c_str(), &a->sin6_addr) != 1) throw std::runtime_error("wire fake: bad address");
      length = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&bound);
      a->sin_family = AF_INET;
      if (::inet_pton(AF_INET, address.c_str(), &a->sin_addr) != 1) throw std::runtime_error("wire fake: bad address");
      length = sizeof *a;
    }
    if (::bind(listener, reinterpret_cast<sockaddr*>(&bound), length) != 0 || ::listen(listener, 64) != 0) {
      throw std::runtime_error("wire fake: cannot listen on " + address);
    }
    sockaddr_storage actual{};
    socklen_t actual_length = sizeof actual;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&actual), &actual_length);
    port = v6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&actual)->sin6_port)
              : ntohs(reinterpret_cast<sockaddr_in*>(&actual)->sin_port);
    // Started last, once the listener and its port are set, and after each throw above, so that a
    // failed start leaves no running thread.
    acceptor = std::thread([this] { accept_loop(); });
  }

  static void signal(int fd) {
    // An eventfd takes exactly eight bytes and adds them to its counter.
    const std::uint64_t one = 1;
    (void)::write(fd, &one, sizeof one);
  }

  void stop() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    changed.notify_all();
    signal(listener_wake);
    if (acceptor.joinable()) acceptor.join();
    {
      std::lock_guard lock(mutex);
      for (auto& c : connections) {
        signal(c.wake);
        // The wake ends a wait in poll; the shutdown ends a read or write that is already blocked
        // on the socket and does not look at the wake.
        if (!c.done) ::shutdown(c.fd, SHUT_RDWR);
      }
    }
    // The mutex is free again here, because each thread takes it to close its connection. The wake
    // descriptor is closed only after the join, as the thread may still poll it.
    for (auto& c : connections) {
      if (c.thread.joinable()) c.thread.join();
      ::close(c.wake);
    }
    ::close(listener);
    ::close(listener_wake);
  }
};

WireFake::WireFake(WireScript script, std::string address) : state_(std::make_shared<State>()) {
  state_->script = std::move(script);
  state_->address = std::move(address);
  state_->v6 = state_->address.find(':') != std::string::npos;
  state_->start();
}

WireFake::WireFake(WireScript script, const ServerCertificate& certificate, std::string address)
    : state_(std::make_shared<State>()) {
  state_->script = std::move(script);
  state_->address = std::move(address);
  state_->v6 = state_->address.find(':') != std::string::npos;
  state_->tls = SSL_CTX_new(TLS_server_method());
  if (!state_->tls || SSL_CTX_use_certificate_chain_file(state_->tls, certificate.cert_pem.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(state_->tls, certificate.key_pem.c_str(), SSL_FILETYPE_PEM) != 1) {
    throw std::runtime_error("wire fake: certificate not usable");
  }
  state_->start();
}

// Waits for each connection's thread, so a script that does not return keeps the destructor from
// returning.
WireFake::~WireFake() {
  if (state_->filler >= 0) ::close(state_->filler);
  state_->stop();
}

void WireFake::hold_new_connections() {
  {
    std::unique_lock lock(state_->mutex);
    state_->holding = true;
    State::signal(state_->listener_wake);
    // The wait gives up the mutex, which the acceptor needs to answer. Filling the queue before
    // that answer would let the acceptor take the filler out again.
    state_->changed.wait(lock, [this] { return state_->acceptor_holds; });
  }
  state_->filler = fill_accept_queue(state_->listener);
  if (state_->filler < 0) throw std::runtime_error("wire fake: cannot fill the accept queue");
}

void WireFake::accept_new_connections() {
  ::listen(state_->listener, 64);
  // The filler is accepted like any connection, and ends at once: its client has gone.
  ::close(state_->filler);
  // Marks the number as closed, so the destructor does not close it a second time.
  state_->filler = -1;
  {
    std::lock_guard lock(state_->mutex);
    state_->holding = false;
  }
  // Comes after `holding` is cleared: the acceptor does not watch the listener until this wakes it
  // and it reads the flag anew.
  State::signal(state_->listener_wake);
}

void WireFake::refuse_expectations() {
  std::lock_guard lock(state_->mutex);
  state_->refuse_expect = true;
}

// Read without the mutex, since the port is set before the threads start and does not change
// afterwards.
int WireFake::port() const { return state_->port; }

std::string WireFake::base_url() const {
  const std::string host = state_->v6 ? "[" + state_->address + "]" : state_->address;
  return std::string(state_->tls ? "https" : "http") + "://" + host + ":" + std::to_string(state_->port);
}

std::vector<WireRequest> WireFake::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

// Counts the connections accepted so far, those that have ended included.
int WireFake::connections() const {
  std::lock_guard lock(state_->mutex);
  return state_->accepted;
}

bool WireFake::wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, limit, [&] { return state_->requests.size() >= count; });
}

bool WireFake::wait_for_clients_leaving(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, limit, [&] { return state_->clients_left >= count; });
}

int WireFake::close_idle_connections() {
  std::vector<int> ports;
  {
    std::unique_lock lock(state_->mutex);
    // An answer the client already has may still be finishing on the server's side.
    state_->changed.wait(lock, [&] {
      return std::ranges::none_of(state_->connections, [](const auto& c) { return c.answering && !c.done; });
    });
    std::vector<State::Connection*> closing;
    for (auto& c : state_->connections) {
      if (c.idle && !c.done) {
        c.closing = true;
        closing.push_back(&c);
        State::signal(c.wake);
      }
    }
    // `done` follows the close, so when this returns the server's side has sent its close on each
    // of them.
    state_->changed.wait(lock, [&] { return std::ranges::all_of(closing, [](auto* c) { return c->done; }); });
    for (auto* c : closing) ports.push_back(c->client_port);
  }
  // The close is out; the client's kernel takes it in a moment later.
  const auto limit = Clock::now() + std::chrono::seconds(10);
  for (const int client : ports) {
    while (still_established(client, state_->port) && Clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  return static_cast<int>(ports.size());
}

}  // namespace vlm::testing
