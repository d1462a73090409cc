// The frame budget guard of one MCP connection: the largest single frame (a stdio line, an SSE
// event) its transport accepts, and the signal that fires, together with the session's closed
// signal, when a frame went over it. The first excess is recorded and never reset: the connection
// stays unusable until a new session is started. Shared by the session, its transport and its
// requests; any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/error/app_error.hpp"

namespace vlm::mcp {

inline constexpr std::string_view kStdioFrameLabel = "stdio 单条消息";
inline constexpr std::string_view kSseFrameLabel = "HTTP SSE 事件";
// The transport's largest server-sent event.
inline constexpr std::uint64_t kMaxSseEventBytes = 16ULL * 1024 * 1024;

class FrameBudgetGuard {
 public:
  FrameBudgetGuard(std::string label, std::uint64_t limit, std::stop_source closed)
      : label_(std::move(label)), limit_(limit), closed_(std::move(closed)) {}

  const std::string& label() const { return label_; }
  std::uint64_t limit() const { return limit_; }
  // The size recorded at the first excess, 0 before it.
  std::uint64_t observed() const { return observed_.load(); }
  bool exceeded() const { return exceeded_.stop_requested(); }
  std::stop_token exceeded_token() const { return exceeded_.get_token(); }
  std::stop_token closed_token() const { return closed_.get_token(); }

  // Records `size` (only the first one stays), fires the exceeded signal and closes the session.
  void trip(std::uint64_t size);

 private:
  std::string label_;
  std::uint64_t limit_;
  std::atomic<std::uint64_t> observed_{0};
  std::stop_source exceeded_;
  std::stop_source closed_;
};

std::shared_ptr<FrameBudgetGuard> new_frame_budget_guard(std::string label, std::uint64_t limit, std::stop_source closed);

// Invalid, "MCP {label}超过本连接的传输上限（{size} 字节），连接已关闭。": the observed size, or
// the limit while none was recorded.
AppError mcp_transport_limit_error(const FrameBudgetGuard& guard);

// The compact JSON length of `value` when it fits the connection's frame budget; else Invalid
// "MCP {label}超过本连接的单帧处理预算（{limit} 字节）。请缩小单次结果或减少并发。". Does not
// close the connection.
Result<std::uint64_t> check_mcp_frame_budget(const FrameBudgetGuard& guard, const nlohmann::json& value,
                                             std::string_view label);

}  // namespace vlm::mcp
