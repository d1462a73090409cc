#include "mcp/child_job/running_child.hpp"

namespace vlm::mcp {

void terminate_child_job(RunningChild& child) {
  // Every task waiting on the token wakes before the slot is taken, so none of them holds the
  // mutex for long.
  child.cancel.request_stop();
  std::lock_guard guard(child.slot_mutex);
  // kill_group drops its own errors: the group may be gone already.
  if (child.slot) child.slot->kill_group();
}

}  // namespace vlm::mcp
