/*
 * Kills a child's process group and waits for the exit on a pidfd, which lets poll bound the wait
 * with a deadline. Shutdown signals the child first, then moves it out of the slot under the lock
 * and waits with the lock released. A second stop therefore finds the slot empty and returns
 * without waiting.
 */
#include "mcp/launch/reap.hpp"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "core/platform/unique_fd.hpp"

namespace vlm::mcp {
namespace {

using Clock = std::chrono::steady_clock;

// A descriptor that becomes readable when the process exits.
platform::UniqueFd open_pidfd(pid_t pid) { return platform::UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))); }

}  // namespace

Status wait_mcp_child_exit(platform::Child child, std::chrono::milliseconds wait) {
  const auto deadline = Clock::now() + wait;
  platform::UniqueFd pidfd = open_pidfd(child.pid());
  if (!pidfd) return fail(AppError::other(std::string(kCannotReapText)));  // child dropped: killed and reaped
  for (;;) {
    // Asked before the deadline is checked, so a child that exits during the last poll still
    // counts as ended, even with a wait of zero.
    auto ended = child.has_ended();
    if (!ended) return fail(AppError::other(std::string(kCannotReapText)));
    if (*ended) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return fail(AppError::other(std::string(kShutdownTimedOutText)));
    pollfd entry{pidfd.get(), POLLIN, 0};
    // The cast above drops fractions: with 1.7 ms left it gives 1, and the added 1 makes poll
    // sleep 2 ms, past the deadline rather than short of it. An interrupted poll loops again, and
    // the fixed deadline keeps signals from extending the wait.
    const int rc = ::poll(&entry, 1, static_cast<int>(left.count()) + 1);
    if (rc < 0 && errno != EINTR) return fail(AppError::other(std::string(kCannotReapText)));
  }
  if (!child.reap_ending_group()) return fail(AppError::other(std::string(kCannotReapText)));
  return {};
}

void terminate_child_job(McpChildSlot& slot) {
  slot.closed.request_stop();
  std::lock_guard lock(slot.lock);
  if (slot.child) slot.child->request_kill();
}

Status shutdown_mcp_child(McpChildSlot& slot) {
  terminate_child_job(slot);
  std::optional<platform::Child> child;
  {
    std::lock_guard lock(slot.lock);
    child.swap(slot.child);
  }
  if (!child) return {};
  return wait_mcp_child_exit(std::move(*child));
}

}  // namespace vlm::mcp
