// The size limit on one server-sent event of a streamable HTTP MCP connection, over the program's
// event-stream reader: an event whose data is larger than the limit of its request or stream (the m its memory
// reservation allowed) fails with "SSE event exceeded the maximum size of {m} bytes", records m in
// the connection's guard, fires it and closes the session. One reader thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/error/app_error.hpp"
#include "mcp/budget/frame_guard.hpp"
#include "mcp/budget/memory.hpp"
#include "web/http/reply_memory.hpp"
#include "web/http/sse_reader.hpp"

namespace vlm::mcp {

class LimitedSseReader {
 public:
  // `reservation` (the memory this stream was granted) ends with the reader.
  LimitedSseReader(std::shared_ptr<FrameBudgetGuard> guard, std::uint64_t limit, McpMemoryReservation reservation);
  LimitedSseReader(const LimitedSseReader&) = delete;
  LimitedSseReader& operator=(const LimitedSseReader&) = delete;

  // Feeds a chunk of the body; events it completes go to `handler`. An event past the limit
  // trips the guard and its error is returned; any other error is returned as it is.
  Status feed(std::string_view chunk, const http::SseReader::Handler& handler);
  const std::string& oversize_text() const { return oversize_text_; }

 private:
  std::shared_ptr<FrameBudgetGuard> guard_;
  std::uint64_t limit_;
  McpMemoryReservation reservation_;
  std::string oversize_text_;
  http::ReplyMemory memory_;
  http::SseReader reader_;
};

std::unique_ptr<LimitedSseReader> limit_sse_event_size(std::shared_ptr<FrameBudgetGuard> guard, std::uint64_t limit,
                                                       McpMemoryReservation reservation);

}  // namespace vlm::mcp
