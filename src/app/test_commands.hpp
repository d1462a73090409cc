// Test builds only: commands of the page that exist for the end-to-end tests.
#pragma once

#ifdef VLM_TEST_BUILD
#include "shell/app.hpp"

namespace vlm::app {

// A handler that answers the test commands itself and hands every other command to `next`.
// "test_answer_later" takes {"token": text, "delay_ms": 0 to 10000} and answers {"token": token}
// from a thread of its own once the delay has passed, as a slow command answers from its worker;
// the commands waiting meanwhile hold no thread each.
// "test_hold_kept_send" takes {"url_prefix": text}: the next request to a URL of that prefix that
// is about to go out on a kept connection is held there, after the pool's look at the connection
// and before anything is sent, until "test_release_kept_send" (or two minutes, or the program's
// stop). "test_await_held_kept_send" answers {"url": the held request's URL} once one is held.
// The three let a test close the connection from the server's side at that very moment.
shell::CommandHandler with_test_commands(shell::CommandHandler next);

}  // namespace vlm::app
#endif
