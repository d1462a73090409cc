/*
 * Passes one stored permit from notifying threads to a waiter: the mutex guards the flag, and the
 * wait's predicate tests it.
 */
#include "mods/organizer/wake.hpp"

namespace vlm::mod_organizer {

void OrganizerWake::notify() {
  {
    std::lock_guard lock(mutex_);
    permit_ = true;
  }
  changed_.notify_one();
}

bool OrganizerWake::wait(std::chrono::milliseconds timeout, std::stop_token stop) {
  std::unique_lock lock(mutex_);
  if (!changed_.wait_for(lock, stop, timeout, [this] { return permit_; })) return false;
  permit_ = false;
  return true;
}

}  // namespace vlm::mod_organizer
