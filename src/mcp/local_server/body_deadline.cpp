/*
 * Supplies the body time limit, which test builds can override at run time through an atomic.
 */
#include "mcp/local_server/body_deadline.hpp"

#include <atomic>

namespace vlm::local_mcp {

namespace {

using Clock = std::chrono::steady_clock;

#ifdef VLM_TEST_BUILD
std::atomic<Clock::rep> g_body_read_time{0};
#endif

}  // namespace

Clock::duration body_read_time() {
#ifdef VLM_TEST_BUILD
  // Zero or a negative value means no override; the count is in steady_clock ticks, not seconds.
  if (const auto shortened = g_body_read_time.load(); shortened > 0) return Clock::duration(shortened);
#endif
  return kBodyReadTime;
}

#ifdef VLM_TEST_BUILD
void set_body_read_time_for_tests(Clock::duration time) { g_body_read_time.store(time.count()); }
#endif

}  // namespace vlm::local_mcp
