#include "mcp/budget/sse_limit.hpp"

#include <fmt/format.h>

namespace vlm::mcp {

LimitedSseReader::LimitedSseReader(std::shared_ptr<FrameBudgetGuard> guard, std::uint64_t limit,
                                   McpMemoryReservation reservation)
    : guard_(std::move(guard)),
      limit_(limit),
      reservation_(std::move(reservation)),
      oversize_text_(fmt::format("SSE event exceeded the maximum size of {} bytes", limit)),
      // The pending line and the event being gathered together may take the 2 x m the stream's
      // reservation holds; the event itself is measured exactly below.
      memory_(2 * limit, AppError::other(oversize_text_)),
      reader_(memory_) {}

Status LimitedSseReader::feed(std::string_view chunk, const http::SseReader::Handler& handler) {
  auto fed = reader_.feed_checked(chunk, [&](const http::SseEvent& event) -> Status {
    if (event.data.size() > limit_) return fail(AppError::other(oversize_text_));
    handler(event);
    return {};
  });
  if (!fed && fed.error().text() == oversize_text_) guard_->trip(limit_);
  return fed;
}

std::unique_ptr<LimitedSseReader> limit_sse_event_size(std::shared_ptr<FrameBudgetGuard> guard, std::uint64_t limit,
                                                       McpMemoryReservation reservation) {
  return std::make_unique<LimitedSseReader>(std::move(guard), limit, std::move(reservation));
}

}  // namespace vlm::mcp
