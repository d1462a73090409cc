// What the MCP client keeps for each stdio server it started: a stop source that the session's
// tasks watch, and a slot that holds the running child while there is one. `terminate_child_job`
// is the one routine that stops such a child at once, when a session is disconnected, fails,
// times out or is shut down. The child runs in a process group of its own (the platform layer's
// form of a job object), so killing the group ends every process it started. No lock of the
// program is taken; the slot's own mutex serialises the call with the session's use of the child.
#pragma once

#include <mutex>
#include <optional>
#include <stop_token>

#include "core/platform/child_process.hpp"

namespace vlm::mcp {

struct RunningChild {
  std::stop_source cancel;
  std::mutex slot_mutex;
  std::optional<platform::Child> slot;
};

// Requests the stop first, then, under the slot's mutex, kills the child's whole process group
// and reaps the child when the slot holds one. Waits for nothing else and never fails: a child
// that has already ended is passed over.
void terminate_child_job(RunningChild& child);

}  // namespace vlm::mcp
