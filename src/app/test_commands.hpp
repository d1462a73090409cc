// Test builds only: commands of the page that exist for the end-to-end tests.
#pragma once

#ifdef VLM_TEST_BUILD
#include "shell/app.hpp"

namespace vlm::app {

// A handler that answers "test_answer_later" itself and hands every other command to `next`.
// "test_answer_later" takes {"token": text, "delay_ms": 0 to 10000} and answers {"token": token}
// from a thread of its own once the delay has passed, as a slow command answers from its worker;
// the commands waiting meanwhile hold no thread each.
shell::CommandHandler with_test_commands(shell::CommandHandler next);

}  // namespace vlm::app
#endif
