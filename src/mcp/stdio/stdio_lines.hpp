// Newline-delimited messages read from a descriptor (the bridge's standard input), with a cap on
// the length of one line. Touches only the descriptor it is given.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace vlm::mcp_stdio {

inline constexpr std::size_t kMaxStdioLineBytes = 524288;

class LineReader {
 public:
  // `stop_fd` is the read end of a pipe: when it becomes readable, reading stops.
  LineReader(int fd, int stop_fd) : fd_(fd), stop_fd_(stop_fd) {}

  // Calls `line` with each complete line (without its line end) until the input ends (true) or a
  // read fails or a stop is asked for (false). Lines over the cap are dropped whole.
  bool run(const std::function<void(std::string_view)>& line);

 private:
  int fd_;
  int stop_fd_;
  std::string current_;
  bool discarding_ = false;
};

// Whether a line holds one JSON-RPC 2.0 message (an object with "jsonrpc": "2.0").
bool is_jsonrpc_message(std::string_view line);

}  // namespace vlm::mcp_stdio
