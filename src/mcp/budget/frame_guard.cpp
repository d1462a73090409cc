/*
 * Latches a connection's first oversized frame and words the resulting errors. trip writes to the
 * guard; the two error-producing functions below only read it.
 */
#include "mcp/budget/frame_guard.hpp"

#include <fmt/format.h>

#include "mcp/budget/json_size.hpp"

namespace vlm::mcp {

void FrameBudgetGuard::trip(std::uint64_t size) {
  // The exchange succeeds only while 0 is stored, so a later trip keeps the first size. It
  // precedes the stop requests, whose callbacks may already read observed().
  std::uint64_t unset = 0;
  observed_.compare_exchange_strong(unset, size);
  exceeded_.request_stop();
  closed_.request_stop();
}

std::shared_ptr<FrameBudgetGuard> new_frame_budget_guard(std::string label, std::uint64_t limit, std::stop_source closed) {
  return std::make_shared<FrameBudgetGuard>(std::move(label), limit, std::move(closed));
}

AppError mcp_transport_limit_error(const FrameBudgetGuard& guard) {
  const std::uint64_t size = guard.observed() != 0 ? guard.observed() : guard.limit();
  return AppError::invalid(fmt::format("MCP {}超过本连接的传输上限（{} 字节），连接已关闭。", guard.label(), size));
}

Result<std::uint64_t> check_mcp_frame_budget(const FrameBudgetGuard& guard, const nlohmann::json& value,
                                             std::string_view label) {
  auto length = bounded_json_length(value, guard.limit());
  if (!length) {
    return fail(AppError::invalid(
        fmt::format("MCP {}超过本连接的单帧处理预算（{} 字节）。请缩小单次结果或减少并发。", label, guard.limit())));
  }
  return *length;
}

}  // namespace vlm::mcp
