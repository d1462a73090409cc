/*
 * Runs one acceptor thread and one thread for each client connection, all sharing a State. A
 * client's thread reads the request head, records the CONNECT target, then either answers with a
 * refusal or connects to the target port and relays. Threads wait in poll on their sockets
 * together with an eventfd, so a single write to it ends every wait. The mutex guards the refusal
 * status, the stop flag and the lists of targets, sockets and threads.
 */
#include "fakes/tunnel_proxy_fake.hpp"

#include "fakes/wire_fake.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <list>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace vlm::testing {
namespace {

std::string reason(int status) {
  switch (status) {
    case 403: return "Forbidden";
    case 407: return "Proxy Authentication Required";
    default: return "Refused";
  }
}

// send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a closed
// peer into an error; without it SIGPIPE could end the whole test process.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const long n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Returns a connected socket that the caller must close, or -1.
int connect_loopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

}  // namespace

struct TunnelProxyFake::State {
  int target_port = 0;
  int listener = -1;
  int port = 0;
  int wake = -1;  // eventfd: the fake stops
  mutable std::mutex mutex;
  int refusal = 0;
  bool stopping = false;
  std::vector<std::string> connects;
  // Threads that have finished stay here too, until the destructor joins them.
  std::list<std::thread> threads;
  std::list<int> open;     // client and server sockets, shut down at stop
  std::list<int> clients;  // the clients' connections
  std::thread acceptor;

  // Waits until one of `fds` can be read or the fake stops; false when it stops.
  bool wait(std::vector<pollfd>& fds) {
    // The eventfd goes in last and comes off again before returning, so callers find only their
    // own entries, with revents filled in. Nothing reads the eventfd, so once written it stays
    // readable for every thread.
    fds.push_back(pollfd{wake, POLLIN, 0});
    for (;;) {
      const int rc = ::poll(fds.data(), fds.size(), -1);
      if (rc < 0 && errno == EINTR) continue;
      // A poll failure other than an interruption counts as a stop.
      const bool woken = rc < 0 || (fds.back().revents & POLLIN) != 0;
      fds.pop_back();
      return !woken;
    }
  }

  void track(int fd) {
    std::lock_guard lock(mutex);
    open.push_back(fd);
  }
  void untrack_and_close(int fd) {
    {
      // The descriptor leaves the list before it is closed. In the other order, the destructor
      // could shut down an unrelated socket that had been given the same number.
      std::lock_guard lock(mutex);
      open.remove(fd);
    }
    ::close(fd);
  }

  // Relays bytes both ways until each side has closed its sending half, or a socket fails.
  void relay(int client, int server, std::string pending) {
    // These are bytes the client sent right behind its CONNECT head; they must reach the server
    // ahead of anything read later.
    if (!pending.empty() && !write_all(server, pending)) return;
    bool client_open = true;
    bool server_open = true;
    char buffer[65536];
    while (client_open || server_open) {
      std::vector<pollfd> fds;
      // A side that has reached its end is no longer polled: it would report readable at once
      // every time, and the loop would spin.
      if (client_open) fds.push_back(pollfd{client, POLLIN, 0});
      if (server_open) fds.push_back(pollfd{server, POLLIN, 0});
      if (!wait(fds)) return;
      for (const auto& entry : fds) {
        if ((entry.revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        const int from = entry.fd;
        const int to = from == client ? server : client;
        const long n = ::recv(from, buffer, sizeof buffer, 0);
        if (n < 0) return;
        // The end of one direction is passed on as a half close, so the other side can still
        // finish sending its answer.
        if (n == 0) {
          ::shutdown(to, SHUT_WR);
          (from == client ? client_open : server_open) = false;
          continue;
        }
        if (!write_all(to, std::string_view(buffer, static_cast<std::size_t>(n)))) return;
      }
    }
  }

  void serve(int client) {
    std::string head;
    char buffer[4096];
    std::size_t end = std::string::npos;
    // The head may arrive in pieces, so the search runs over everything gathered so far.
    while ((end = head.find("\r\n\r\n")) == std::string::npos) {
      std::vector<pollfd> fds{pollfd{client, POLLIN, 0}};
      if (!wait(fds)) return;
      const long n = ::recv(client, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      head.append(buffer, static_cast<std::size_t>(n));
    }
    // With "CONNECT a:443 HTTP/1.1" as the only header line, end is 22 and the rest starts at 26,
    // behind the blank line.
    std::string rest = head.substr(end + 4);
    std::istringstream first(head.substr(0, head.find("\r\n")));
    std::string method, target;
    first >> method >> target;
    if (method != "CONNECT") {
      write_all(client, "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
    int status = 0;
    {
      // The target is recorded and the status read under one lock. A refused CONNECT is therefore
      // recorded too, and a later refuse_with() leaves this decision as it is.
      std::lock_guard lock(mutex);
      connects.push_back(target);
      status = refusal;
    }
    if (status != 0) {
      std::string answer = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
      if (status == 407) answer += "Proxy-Authenticate: Basic realm=\"proxy\"\r\n";
      answer += "Content-Length: 0\r\nConnection: close\r\n\r\n";
      write_all(client, answer);
      return;
    }
    const int server = connect_loopback(target_port);
    if (server < 0) {
      write_all(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
    track(server);
    if (write_all(client, "HTTP/1.1 200 Connection established\r\n\r\n")) relay(client, server, std::move(rest));
    untrack_and_close(server);
  }

  void accept_loop() {
    for (;;) {
      std::vector<pollfd> fds{pollfd{listener, POLLIN, 0}};
      if (!wait(fds)) return;
      const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      // The lock is held from the check of stopping until the thread is stored. A client accepted
      // around the stop is thus either closed here or already listed for the destructor to shut
      // down and join.
      std::lock_guard lock(mutex);
      if (stopping) {
        ::close(client);
        return;
      }
      open.push_back(client);
      clients.push_back(client);
      threads.emplace_back([this, client] {
        serve(client);
        {
          // The client leaves this list while its descriptor is still open, so close_tunnels()
          // never acts on a closed one.
          std::lock_guard lock(mutex);
          clients.remove(client);
        }
        untrack_and_close(client);
      });
    }
  }
};

TunnelProxyFake::TunnelProxyFake(int target_port) : state_(std::make_shared<State>()) {
  auto& s = *state_;
  s.target_port = target_port;
  if (target_port == 0) s.refusal = 407;
  s.wake = ::eventfd(0, EFD_CLOEXEC);
  s.listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays zero, so the system picks a free one, which getsockname then reports.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (s.listener < 0 || ::bind(s.listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(s.listener, 64) != 0) {
    throw std::runtime_error("tunnel proxy: cannot listen");
  }
  socklen_t length = sizeof address;
  ::getsockname(s.listener, reinterpret_cast<sockaddr*>(&address), &length);
  s.port = ntohs(address.sin_port);
  s.acceptor = std::thread([&s] { s.accept_loop(); });
}

TunnelProxyFake::~TunnelProxyFake() {
  auto& s = *state_;
  {
    // Shutting the sockets down also frees a thread blocked in send, which the eventfd cannot
    // wake.
    std::lock_guard lock(s.mutex);
    s.stopping = true;
    for (const int fd : s.open) ::shutdown(fd, SHUT_RDWR);
  }
  const std::uint64_t one = 1;
  (void)::write(s.wake, &one, sizeof one);
  s.acceptor.join();
  // No thread is added once the acceptor has ended.
  for (auto& thread : s.threads) thread.join();
  ::close(s.listener);
  ::close(s.wake);
}

void TunnelProxyFake::refuse_with(int status) {
  std::lock_guard lock(state_->mutex);
  state_->refusal = status;
}

void TunnelProxyFake::close_tunnels() {
  std::vector<int> ports;
  {
    // The peer's port is noted before the shutdown, while the connection can still name it. The
    // socket is only shut down here; closing it remains the work of the client's own thread.
    std::lock_guard lock(state_->mutex);
    for (const int fd : state_->clients) {
      sockaddr_in peer{};
      socklen_t length = sizeof peer;
      if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0) ports.push_back(ntohs(peer.sin_port));
      ::shutdown(fd, SHUT_RDWR);
    }
  }
  // The ten seconds are shared by all ports, and running out of them is not reported.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (const int port : ports) {
    while (still_established(port, state_->port) && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
}

int TunnelProxyFake::port() const { return state_->port; }

std::string TunnelProxyFake::url() const { return "http://127.0.0.1:" + std::to_string(state_->port); }

std::vector<std::string> TunnelProxyFake::connects() const {
  std::lock_guard lock(state_->mutex);
  return state_->connects;
}

}  // namespace vlm::testing
