// Test builds only: tools the end-to-end tests ask for, so a whole turn with an approval can run
// in the real program before the real tools exist.
#pragma once

#ifdef VLM_TEST_BUILD
#include "agent/tools/registry.hpp"

namespace vlm::app {

Status register_test_tools(agent::ToolRegistry& registry);

}  // namespace vlm::app
#endif
