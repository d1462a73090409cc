/*
 * Implements the call counting, the permits and the shutdown sequence of one server start.
 * Shutdown first refuses admissions, then sets the flag and takes the registered actions, fires
 * the stop token, runs the actions and finally closes the tracker. Waiters on the tracker need it
 * both closed and empty, so an idle server does not wake them.
 */
#include "mcp/local_server/context.hpp"

namespace vlm::local_mcp {

bool CallTracker::track() {
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  ++count_;
  return true;
}

void CallTracker::untrack() {
  {
    std::lock_guard lock(mutex_);
    if (count_ > 0) --count_;
  }
  changed_.notify_all();
}

void CallTracker::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  changed_.notify_all();
}

void CallTracker::wait_closed_and_empty() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return closed_ && count_ == 0; });
}

bool CallTracker::wait_closed_and_empty(const std::stop_token& until) {
  std::unique_lock lock(mutex_);
  return changed_.wait(lock, until, [this] { return closed_ && count_ == 0; });
}

bool CallTracker::wait_closed_and_empty_for(std::chrono::steady_clock::duration limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [this] { return closed_ && count_ == 0; });
}

std::size_t CallTracker::count() const {
  std::lock_guard lock(mutex_);
  return count_;
}

bool TrySemaphore::try_acquire() {
  std::lock_guard lock(mutex_);
  if (free_ == 0) return false;
  --free_;
  return true;
}

void TrySemaphore::release() {
  std::lock_guard lock(mutex_);
  ++free_;
}

// The flag is tested under the lock that begin_shutdown holds while setting it and taking the
// list, so an action is either in that list or run here, never lost or run twice.
void LocalServerContext::on_shutdown(std::function<void()> action) {
  {
    std::lock_guard lock(signal_mutex_);
    if (!shutdown_.load()) {
      on_shutdown_.push_back(std::move(action));
      return;
    }
  }
  action();
}

bool LocalServerContext::admit(const std::function<void()>& start) {
  std::lock_guard lock(accepting_mutex_);
  if (!accepting_) return false;
  // Runs under the lock, so begin_shutdown cannot get past its first step, and close the tracker,
  // until start has returned. start must not call admit or begin_shutdown: the mutex is not
  // recursive.
  start();
  return true;
}

void LocalServerContext::begin_shutdown() {
  {
    std::lock_guard lock(accepting_mutex_);
    accepting_ = false;
  }
  std::vector<std::function<void()>> actions;
  {
    std::lock_guard lock(signal_mutex_);
    if (shutdown_.exchange(true)) {
      tracker.close();
      return;
    }
    actions.swap(on_shutdown_);
  }
  shutdown_stop_.request_stop();
  // Run with no lock held, so an action may itself call on_shutdown.
  for (auto& action : actions) action();
  tracker.close();
}

}  // namespace vlm::local_mcp
