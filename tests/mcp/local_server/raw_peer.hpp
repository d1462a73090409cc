// A peer of the local MCP endpoint on a plain TCP socket: it sends exactly the bytes a test gives
// it and reads the answers as they come, so that a test can play any client, a hostile one
// included. Also what the test process can see of the server from outside: its sockets on the
// port, its threads, its peak memory.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/platform/unique_fd.hpp"
#include "core/util/ascii_text.hpp"

namespace vlm::local_mcp::testing {

using Clock = std::chrono::steady_clock;

struct RawAnswer {
  std::string status_line;
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
      if (util::equal_ignoring_ascii_case(key, name)) return value;
    }
    return std::nullopt;
  }
};

class RawPeer {
 public:
  explicit RawPeer(int port) : socket_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = socket_ && ::connect(socket_.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  }

  bool connected() const { return connected_; }
  // The port of our end of the connection.
  int local_port() const {
    sockaddr_in address{};
    socklen_t length = sizeof(address);
    if (::getsockname(socket_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
    return ntohs(address.sin_port);
  }
  // Whether the server ended the connection (seen by a read).
  bool ended() const { return ended_; }
  int fd() const { return socket_.get(); }

  // Every byte, or false once the connection refuses more.
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t sent = ::send(socket_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
  }

  // The next answer, complete with its body; none when the connection ended first or nothing
  // complete came within `within`.
  std::optional<RawAnswer> read_answer(std::chrono::milliseconds within = std::chrono::seconds(30)) {
    const auto deadline = Clock::now() + within;
    std::size_t head_end = std::string::npos;
    while ((head_end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!read_more(deadline)) return std::nullopt;
    }
    RawAnswer answer;
    std::string_view head(buffer_.data(), head_end);
    const auto first_end = head.find("\r\n");
    answer.status_line = std::string(head.substr(0, first_end));
    if (answer.status_line.size() >= 12) {
      std::from_chars(answer.status_line.data() + 9, answer.status_line.data() + 12, answer.status);
    }
    for (std::string_view rest = first_end == std::string_view::npos ? std::string_view() : head.substr(first_end + 2);
         !rest.empty();) {
      const auto end = rest.find("\r\n");
      const std::string_view line = rest.substr(0, end);
      const auto colon = line.find(':');
      std::string_view value = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      answer.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
    }
    buffer_.erase(0, head_end + 4);
    std::size_t length = 0;
    if (const auto text = answer.header("Content-Length"))
      std::from_chars(text->data(), text->data() + text->size(), length);
    while (buffer_.size() < length) {
      if (!read_more(deadline)) return std::nullopt;
    }
    answer.body = buffer_.substr(0, length);
    buffer_.erase(0, length);
    return answer;
  }

  // True when the server ended the connection (orderly or by a reset) within `within`, with no
  // byte more of an answer.
  bool ends_within(std::chrono::milliseconds within) {
    const auto deadline = Clock::now() + within;
    while (buffer_.empty()) {
      if (!read_more(deadline)) return ended_;
    }
    return false;
  }

  // Whether the connection is still open as far as the peer can tell right now.
  bool still_open() {
    pollfd watched{socket_.get(), POLLIN, 0};
    if (::poll(&watched, 1, 0) == 0) return true;
    char byte = 0;
    return ::recv(socket_.get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
  }

 private:
  bool read_more(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd watched{socket_.get(), POLLIN, 0};
    if (::poll(&watched, 1, static_cast<int>(left)) <= 0) return false;
    char chunk[16384];
    const ssize_t got = ::recv(socket_.get(), chunk, sizeof(chunk), 0);
    if (got <= 0) {
      ended_ = true;
      return false;
    }
    buffer_.append(chunk, static_cast<std::size_t>(got));
    return true;
  }

  platform::UniqueFd socket_;
  bool connected_ = false;
  bool ended_ = false;
  std::string buffer_;
};

// The sockets of this process bound to `port`: the listener and the connections the server
// accepted on it (the test's own client sockets have ports of their own). For each, the port of
// its peer (0 for the listener).
inline std::vector<int> sockets_on_port_peers(int port) {
  std::vector<int> peers;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = -1;
    const std::string name = entry.path().filename().string();
    if (std::from_chars(name.data(), name.data() + name.size(), fd).ec != std::errc()) continue;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISSOCK(info.st_mode)) continue;
    sockaddr_in address{};
    socklen_t length = sizeof(address);
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 || address.sin_family != AF_INET) continue;
    if (ntohs(address.sin_port) != port) continue;
    sockaddr_in peer{};
    length = sizeof(peer);
    peers.push_back(::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0 ? ntohs(peer.sin_port) : 0);
  }
  return peers;
}

inline std::size_t sockets_on_port(int port) { return sockets_on_port_peers(port).size(); }

// The names of this process's threads that are among `names`.
inline std::vector<std::string> threads_named(const std::vector<std::string>& names) {
  std::vector<std::string> found;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (std::find(names.begin(), names.end(), name) != names.end()) found.push_back(name);
  }
  return found;
}

// The resident-memory figure of /proc/self/status named `field` ("VmRSS", "VmHWM"), in bytes.
inline std::size_t memory_figure(std::string_view field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (!line.starts_with(field) || line.size() <= field.size() || line[field.size()] != ':') continue;
    std::size_t kib = 0;
    const auto digits = line.find_first_of("0123456789");
    std::from_chars(line.data() + digits, line.data() + line.size(), kib);
    return kib * 1024;
  }
  return 0;
}

// Starts the peak figure (VmHWM) again from the current resident size.
inline bool reset_peak_memory() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return static_cast<bool>(clear);
}

}  // namespace vlm::local_mcp::testing
