// How a window answers the end of its web process: a crash or a kill loads the page again, but a
// process that ends again and again is not restarted in a loop; the window then shows a message.
// Pure.
#pragma once

#include <chrono>
#include <deque>

namespace vlm::shell {

// A third crash less than a minute after the first of the three.
inline constexpr int kCrashesBeforeGivingUp = 3;
inline constexpr std::chrono::seconds kCrashWindow{60};

class CrashHistory {
 public:
  using Clock = std::chrono::steady_clock;

  // Records a crash at `now`. True when the page is to be loaded again; false when this crash is
  // the third within the window.
  bool reload_after(Clock::time_point now);
  // The user asked for the page again: earlier crashes no longer count.
  void forget() { recent_.clear(); }

 private:
  std::deque<Clock::time_point> recent_;
};

}  // namespace vlm::shell
