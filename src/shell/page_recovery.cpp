/*
 * Counts crashes within a sliding minute: a third at 59 s after the first gives up, at 60 s the
 * first is dropped and the page reloads.
 */
#include "shell/page_recovery.hpp"

namespace vlm::shell {

bool CrashHistory::reload_after(Clock::time_point now) {
  while (!recent_.empty() && now - recent_.front() >= kCrashWindow) recent_.pop_front();
  recent_.push_back(now);
  return static_cast<int>(recent_.size()) < kCrashesBeforeGivingUp;
}

}  // namespace vlm::shell
