// The organiser's wake-up: a notification that keeps a single permit. A notification while the
// task is busy is kept, so its next wait ends at once and work created during a pass is picked up
// without waiting for the timer; further notifications before that wait add nothing. Any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace vlm::mod_organizer {

class OrganizerWake {
 public:
  void notify();
  // Ends at a notification (taking the permit), when `stop` is raised or after `timeout`,
  // whichever comes first. True when a notification ended it.
  bool wait(std::chrono::milliseconds timeout, std::stop_token stop);

 private:
  std::mutex mutex_;
  std::condition_variable_any changed_;
  bool permit_ = false;
};

}  // namespace vlm::mod_organizer
