// Test builds only: tools the end-to-end tests ask for, so a whole turn with an approval can run
// in the real program before the real tools exist, and the address of the model catalog that
// the program started by those tests asks instead of the public one.
#pragma once

#ifdef VLM_TEST_BUILD
#include "agent/tools/registry.hpp"

namespace vlm::app {

Status register_test_tools(agent::ToolRegistry& registry);

// Points the model catalog at the address in VLM_TEST_MODEL_CATALOG when that is set.
void apply_test_model_catalog();

}  // namespace vlm::app
#endif
