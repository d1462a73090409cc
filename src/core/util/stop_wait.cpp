#include "core/util/stop_wait.hpp"

#include <condition_variable>
#include <mutex>

namespace vlm::util {

bool sleep_until_stopped(std::chrono::steady_clock::time_point until, const std::stop_token& stop) {
  std::mutex mutex;
  std::condition_variable_any woken;
  std::unique_lock lock(mutex);
  // Nothing else notifies: the wait ends at the time or through the token's own wake-up.
  (void)woken.wait_until(lock, stop, until, [] { return false; });
  return stop.stop_requested();
}

}  // namespace vlm::util
