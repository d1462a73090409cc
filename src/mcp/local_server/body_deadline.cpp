#include "mcp/local_server/body_deadline.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <charconv>
#include <optional>
#include <string_view>

#include "core/logging/guarded.hpp"
#include "core/platform/dir_read.hpp"
#include "core/platform/unique_fd.hpp"

namespace vlm::local_mcp {

namespace {

using Clock = std::chrono::steady_clock;

#ifdef VLM_TEST_BUILD
std::atomic<Clock::rep> g_body_read_time{0};
#endif

// The IPv4 address and port of a socket's end, or none for anything else.
std::optional<std::pair<std::string, int>> socket_end(int fd, bool peer) {
  sockaddr_in address{};
  socklen_t length = sizeof(address);
  auto* raw = reinterpret_cast<sockaddr*>(&address);
  if ((peer ? ::getpeername(fd, raw, &length) : ::getsockname(fd, raw, &length)) != 0) return std::nullopt;
  if (address.sin_family != AF_INET) return std::nullopt;
  char text[INET_ADDRSTRLEN] = {};
  if (::inet_ntop(AF_INET, &address.sin_addr, text, sizeof(text)) == nullptr) return std::nullopt;
  return std::pair{std::string(text), static_cast<int>(ntohs(address.sin_port))};
}

constexpr std::string_view kLateBodyAnswer = "HTTP/1.1 408 Request Timeout\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// Answers 408 on our socket that connects `local_port` with the peer and shuts the connection, so
// that its worker's read returns at once. The HTTP library does not tell its handlers which
// descriptor serves them; the connection's two addresses name it uniquely among the sockets
// alive, and it cannot close while its worker is still reading. The library would not answer on
// a connection whose read side is shut, so the answer goes out from here; nothing else is being
// written on the connection while its request body is read.
void answer_late_body(int local_port, const std::string& peer_address, int peer_port) {
  auto names = platform::read_directory_names(platform::UniqueFd(::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
  if (!names) return;
  for (const std::string& name : *names) {
    int fd = -1;
    if (std::from_chars(name.data(), name.data() + name.size(), fd).ec != std::errc()) continue;
    const auto local = socket_end(fd, false);
    if (!local || local->second != local_port) continue;
    const auto peer = socket_end(fd, true);
    if (!peer || peer->second != peer_port || peer->first != peer_address) continue;
    (void)::send(fd, kLateBodyAnswer.data(), kLateBodyAnswer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_RDWR);
    return;
  }
}

}  // namespace

Clock::duration body_read_time() {
#ifdef VLM_TEST_BUILD
  if (const auto shortened = g_body_read_time.load(); shortened > 0) return Clock::duration(shortened);
#endif
  return kBodyReadTime;
}

#ifdef VLM_TEST_BUILD
void set_body_read_time_for_tests(Clock::duration time) { g_body_read_time.store(time.count()); }
#endif

BodyDeadlines::BodyDeadlines(int local_port)
    : local_port_(local_port), thread_(threads::start_thread("mcp body deadlines", [this] { watch(); })) {}

BodyDeadlines::~BodyDeadlines() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

std::uint64_t BodyDeadlines::arm(std::string peer_address, int peer_port, Clock::time_point deadline) {
  std::uint64_t ticket = 0;
  {
    std::lock_guard lock(mutex_);
    ticket = next_ticket_++;
    entries_.emplace(ticket, Entry{std::move(peer_address), peer_port, deadline, false});
  }
  changed_.notify_all();
  return ticket;
}

bool BodyDeadlines::disarm(std::uint64_t ticket) {
  std::lock_guard lock(mutex_);
  auto found = entries_.find(ticket);
  if (found == entries_.end()) return false;
  const bool passed = found->second.passed || Clock::now() >= found->second.deadline;
  entries_.erase(found);
  return passed;
}

void BodyDeadlines::watch() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    std::optional<Clock::time_point> next;
    const auto now = Clock::now();
    for (auto& [ticket, entry] : entries_) {
      if (entry.passed) continue;
      if (entry.deadline <= now) {
        // Under the lock, so the connection's worker cannot disarm and move on meanwhile.
        entry.passed = true;
        answer_late_body(local_port_, entry.peer_address, entry.peer_port);
      } else if (!next || entry.deadline < *next) {
        next = entry.deadline;
      }
    }
    if (next) {
      changed_.wait_until(lock, *next);
    } else {
      changed_.wait(lock);
    }
  }
}

}  // namespace vlm::local_mcp
