/*
 * Keeps one atomic count of reserved bytes and lets each reservation own a share of it. The
 * reserve functions load the count, judge it against the reservation's limit and publish the new
 * total by compare-exchange; only then do they add the same amount to held_, which release later
 * subtracts.
 */
#include "mcp/budget/memory.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "core/platform/memory_status.hpp"

namespace vlm::mcp {
namespace {

#ifdef VLM_TEST_BUILD
std::atomic<std::uint64_t> g_test_limit{0};
#endif

// Compares by subtraction, because a + b itself would wrap and look small.
bool add_overflows(std::uint64_t a, std::uint64_t b) { return a > std::numeric_limits<std::uint64_t>::max() - b; }

}  // namespace

AppError mcp_memory_budget_error() { return AppError::invalid(std::string(kMcpMemoryBudgetText)); }

std::atomic<std::uint64_t>& mcp_memory_counter() {
  static std::atomic<std::uint64_t> counter{0};
  return counter;
}

std::uint64_t current_mcp_memory_limit() {
#ifdef VLM_TEST_BUILD
  if (const std::uint64_t pinned = g_test_limit.load(); pinned != 0) return pinned;
#endif
  return platform::memory_budget(kMcpMemoryFallbackLimit);
}

#ifdef VLM_TEST_BUILD
void set_mcp_memory_limit_for_tests(std::optional<std::uint64_t> limit) { g_test_limit.store(limit.value_or(0)); }
#endif

McpMemoryReservation::McpMemoryReservation() : limit_(current_mcp_memory_limit()) {}
McpMemoryReservation::McpMemoryReservation(std::uint64_t limit) : limit_(limit) {}

McpMemoryReservation::McpMemoryReservation(McpMemoryReservation&& other) noexcept
    : limit_(other.limit_), held_(std::exchange(other.held_, 0)) {}

McpMemoryReservation& McpMemoryReservation::operator=(McpMemoryReservation&& other) noexcept {
  if (this != &other) {
    // The old share goes back first; overwriting held_ would leave those bytes counted for the
    // rest of the process.
    release();
    limit_ = other.limit_;
    held_ = std::exchange(other.held_, 0);
  }
  return *this;
}

McpMemoryReservation::~McpMemoryReservation() { release(); }

void McpMemoryReservation::release() {
  if (held_ != 0) mcp_memory_counter().fetch_sub(std::exchange(held_, 0));
}

McpMemoryReservation new_mcp_memory_reservation() { return McpMemoryReservation(); }

Status reserve_mcp_memory(McpMemoryReservation& reservation, std::uint64_t bytes) {
  auto& counter = mcp_memory_counter();
  std::uint64_t current = counter.load();
  do {
    // A failed exchange reloads current, so this check runs again on the value another thread
    // left.
    if (add_overflows(current, bytes) || current + bytes > reservation.limit_) return fail(mcp_memory_budget_error());
  } while (!counter.compare_exchange_weak(current, current + bytes));
  reservation.held_ += bytes;
  return {};
}

Result<std::uint64_t> reserve_mcp_frame_budget(McpMemoryReservation& reservation, std::uint64_t max, std::uint64_t slots) {
  slots = std::max<std::uint64_t>(slots, 1);  // a connection has at least one frame in flight
  auto& counter = mcp_memory_counter();
  std::uint64_t current = counter.load();
  std::uint64_t budget = 0;
  std::uint64_t total = 0;
  do {
    // Other reservations may carry a higher limit, so the count can already exceed this one;
    // without the clamp the unsigned subtraction would wrap to a huge free figure.
    const std::uint64_t free = current < reservation.limit_ ? reservation.limit_ - current : 0;
    // With 64 MiB free, 4 slots and a large max: 32 MiB / 8 = 4 MiB per frame, and total becomes
    // 32 MiB.
    budget = std::min((free / 2) / (2 * slots), max);
    if (budget < kMinFrameBudget) return fail(mcp_memory_budget_error());
    total = 2 * slots * budget;
  } while (!counter.compare_exchange_weak(current, current + total));
  reservation.held_ += total;
  return budget;
}

Result<std::uint64_t> reserve_mcp_event_budget(McpMemoryReservation& reservation, std::uint64_t max_event) {
  auto& counter = mcp_memory_counter();
  std::uint64_t current = counter.load();
  std::uint64_t event = 0;
  do {
    const std::uint64_t free = current < reservation.limit_ ? reservation.limit_ - current : 0;
    event = std::min(free / 4, max_event);
    // With a large max_event, 40000 free bytes give an event of 10000 and reserve 20000; 30000
    // free give 7500, which is refused.
    if (event < kMinFrameBudget) return fail(mcp_memory_budget_error());
  } while (!counter.compare_exchange_weak(current, current + 2 * event));
  reservation.held_ += 2 * event;
  return event;
}

void McpMemoryReservation::refresh_limit() { limit_ = current_mcp_memory_limit(); }

}  // namespace vlm::mcp
