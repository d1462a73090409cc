/*
 * Splits a descriptor's bytes into lines and tells which lines are JSON-RPC messages. The
 * unfinished line and the discard flag outlive each read, so a line may span many chunks.
 */
#include "mcp/stdio/stdio_lines.hpp"

#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <nlohmann/json.hpp>

namespace vlm::mcp_stdio {
namespace {
constexpr std::size_t kReadChunk = 65536;
}

bool LineReader::run(const std::function<void(std::string_view)>& line) {
  std::array<char, kReadChunk> buffer{};
  for (;;) {
    std::array<pollfd, 2> fds{pollfd{fd_, POLLIN, 0}, pollfd{stop_fd_, POLLIN, 0}};
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // Checked before the read, so a stop wins even when input is waiting.
    if (fds[1].revents != 0) return false;
    const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
    if (n < 0) {
      // An interrupted read, or one that finds no data yet, is no failure; the loop waits in poll
      // again.
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    if (n == 0) {
      // A last line without a line end still counts.
      if (!discarding_ && !current_.empty()) line(current_);
      current_.clear();
      return true;
    }
    std::string_view chunk(buffer.data(), static_cast<std::size_t>(n));
    while (!chunk.empty()) {
      const std::size_t end = chunk.find('\n');
      const std::string_view part = chunk.substr(0, end);
      if (!discarding_) {
        // Tested before appending, so the kept text never exceeds the cap; the rest of an
        // oversized line is skipped up to its newline.
        if (current_.size() + part.size() > kMaxStdioLineBytes) {
          discarding_ = true;
          current_.clear();
        } else {
          current_.append(part);
        }
      }
      if (end == std::string_view::npos) break;
      if (!discarding_) {
        std::string_view whole = current_;
        if (!whole.empty() && whole.back() == '\r') whole.remove_suffix(1);
        line(whole);
      }
      current_.clear();
      discarding_ = false;
      chunk.remove_prefix(end + 1);
    }
  }
}

bool is_jsonrpc_message(std::string_view line) {
  // With exceptions off, malformed text comes back as a discarded value and yields false.
  const nlohmann::json value = nlohmann::json::parse(line, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return false;
  auto version = value.find("jsonrpc");
  return version != value.end() && version->is_string() && version->get_ref<const std::string&>() == "2.0";
}

}  // namespace vlm::mcp_stdio
