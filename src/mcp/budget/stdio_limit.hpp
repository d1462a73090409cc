// The length limit on the lines a stdio MCP server writes: every read from the child's standard
// output passes through unchanged until a line (its newline included) would pass the connection's
// frame budget; then the bytes of that read are dropped, the guard fires and the session closes.
// Blocking reads; one reader thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include "core/error/app_error.hpp"
#include "mcp/budget/frame_guard.hpp"

namespace vlm::mcp {

inline constexpr std::string_view kStdioFrameTooLongText = "MCP stdio frame exceeds size limit";

class LimitedStdioReader {
 public:
  // Reads into the buffer and returns how many bytes arrived (0 at the end of the stream).
  using Read = std::function<Result<std::size_t>(std::span<char>)>;

  LimitedStdioReader(Read inner, std::shared_ptr<FrameBudgetGuard> guard)
      : inner_(std::move(inner)), guard_(std::move(guard)) {}

  // The inner read, checked. A line past the budget fails with Io (invalid data) "MCP stdio frame
  // exceeds size limit" and delivers nothing of that read.
  Result<std::size_t> read(std::span<char> buffer);

 private:
  Read inner_;
  std::shared_ptr<FrameBudgetGuard> guard_;
  std::uint64_t line_bytes_ = 0;  // since the last newline, across reads
};

// Wraps the reader of a child's standard output with the guard's budget as the line limit.
LimitedStdioReader limit_stdio_line_length(LimitedStdioReader::Read inner, std::shared_ptr<FrameBudgetGuard> guard);

}  // namespace vlm::mcp
