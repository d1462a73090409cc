/*
 * Counts the bytes of the current line across reads and fails the read that takes it past the
 * guard's limit.
 */
#include "mcp/budget/stdio_limit.hpp"

namespace vlm::mcp {

Result<std::size_t> LimitedStdioReader::read(std::span<char> buffer) {
  auto got = inner_(buffer);
  if (!got) return got;
  for (std::size_t i = 0; i < *got; ++i) {
    ++line_bytes_;
    if (line_bytes_ > guard_->limit()) {
      guard_->trip(guard_->limit());
      return fail(AppError::io(std::string(kStdioFrameTooLongText), "invalid_data"));
    }
    // Reset after the check, so the newline counts: limit 8192 admits 8191 bytes plus newline.
    if (buffer[i] == '\n') line_bytes_ = 0;
  }
  return got;
}

LimitedStdioReader limit_stdio_line_length(LimitedStdioReader::Read inner, std::shared_ptr<FrameBudgetGuard> guard) {
  return LimitedStdioReader(std::move(inner), std::move(guard));
}

}  // namespace vlm::mcp
