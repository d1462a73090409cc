// The agent runtime is the managed state through which commands reach the shared manager.db
// handle and the credential store; the older name stays for the glue that only needs those two.
#pragma once

#include "agent/runtime/runtime.hpp"

namespace vlm::app {

using RuntimeServices = agent::AgentRuntime;

}  // namespace vlm::app
