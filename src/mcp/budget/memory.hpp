// The process-wide MCP memory budget: one counter of the bytes that every MCP connection and
// request holds (stdio frames, HTTP events, tool results, tool catalogs), judged against one
// eighth of the machine's free memory at the moment a reservation is made. Work that cannot
// reserve what it needs fails at once instead of allocating. Lock-free; any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/error/app_error.hpp"

namespace vlm::mcp {

inline constexpr std::uint64_t kMcpMemoryFallbackLimit = 128ULL * 1024 * 1024;
// The smallest frame budget a connection or request may run with.
inline constexpr std::uint64_t kMinFrameBudget = 8192;
inline constexpr std::string_view kMcpMemoryBudgetText = "MCP 当前可用内存预算不足；请减少并发操作或缩小单次请求。";

// Invalid, "MCP 当前可用内存预算不足；请减少并发操作或缩小单次请求。".
AppError mcp_memory_budget_error();

// The counter shared by the whole process.
std::atomic<std::uint64_t>& mcp_memory_counter();

// One eighth of the smallest free-memory figure, 128 MiB when the system cannot tell. Reads
// /proc on every call.
std::uint64_t current_mcp_memory_limit();

#ifdef VLM_TEST_BUILD
// Tests pin the limit (none: the machine's figure again).
void set_mcp_memory_limit_for_tests(std::optional<std::uint64_t> limit);
#endif

// Bytes held against the counter; gives back exactly what it holds when it ends (or is moved
// from, into a longer-lived owner). Not shared between threads.
class McpMemoryReservation {
 public:
  // A reservation judged against the current limit.
  McpMemoryReservation();
  explicit McpMemoryReservation(std::uint64_t limit);
  McpMemoryReservation(McpMemoryReservation&& other) noexcept;
  McpMemoryReservation& operator=(McpMemoryReservation&& other) noexcept;
  McpMemoryReservation(const McpMemoryReservation&) = delete;
  McpMemoryReservation& operator=(const McpMemoryReservation&) = delete;
  ~McpMemoryReservation();

  std::uint64_t limit() const { return limit_; }
  std::uint64_t held() const { return held_; }
  // Gives back what is held now; the reservation stays usable.
  void release();
  // The limit becomes the current one; what is held stays.
  void refresh_limit();

 private:
  friend Status reserve_mcp_memory(McpMemoryReservation&, std::uint64_t);
  friend Result<std::uint64_t> reserve_mcp_frame_budget(McpMemoryReservation&, std::uint64_t, std::uint64_t);
  friend Result<std::uint64_t> reserve_mcp_event_budget(McpMemoryReservation&, std::uint64_t);
  std::uint64_t limit_ = 0;
  std::uint64_t held_ = 0;
};

// A new reservation with the current limit and nothing held.
McpMemoryReservation new_mcp_memory_reservation();

// Adds `bytes` to the counter unless that would pass the reservation's limit (reaching it exactly
// is allowed) or overflow; then the budget error and nothing changes.
Status reserve_mcp_memory(McpMemoryReservation& reservation, std::uint64_t bytes);

// The frame budget e of a connection with `slots` frames in flight: half of what is free, shared
// by twice the slots, at most `max`; reserves 2 x slots x e. Below 8192 bytes: the budget error.
Result<std::uint64_t> reserve_mcp_frame_budget(McpMemoryReservation& reservation, std::uint64_t max, std::uint64_t slots);

// The largest event m of one streamable HTTP reply or stream: a quarter of what is free, at most
// `max_event`; reserves 2 x m. Below 8192 bytes: the budget error.
Result<std::uint64_t> reserve_mcp_event_budget(McpMemoryReservation& reservation, std::uint64_t max_event);

}  // namespace vlm::mcp
