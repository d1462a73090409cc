// The threads of the command runtime behind the one guard: a job, a task or a command body that
// throws ends as its error (answered to the caller, or logged with the thread's name), and the
// thread goes on with the next piece of work.
#include <gtest/gtest.h>

#include <future>
#include <stdexcept>

#include "app/async_runtime.hpp"
#include "app/blocking_pool.hpp"
#include "core/logging/guarded.hpp"
#include "dispatcher_fixture.hpp"

namespace vlm::app {
namespace {

using testing::Answer;
using testing::Answers;

TEST(GuardedBlockingPool, AJobThatThrowsIsLoggedAndTheThreadTakesTheNextJob) {
  const std::size_t before = threads::abnormal_end_count();
  BlockingPool pool(1, std::chrono::seconds(10));
  pool.submit([] { throw std::runtime_error("job broke"); });
  std::promise<std::string> next;
  pool.submit([&] { next.set_value(threads::current_thread_name()); });
  EXPECT_EQ(next.get_future().get(), "blocking");
  EXPECT_EQ(threads::abnormal_end_count(), before + 1);
  EXPECT_EQ(pool.thread_count(), 1u);
}

TEST(GuardedRuntime, ATaskThatThrowsIsLoggedAndTheWorkerTakesTheNextTask) {
  const std::size_t before = threads::abnormal_end_count();
  AsyncRuntime runtime(1);
  runtime.spawn([](std::stop_token) { throw std::logic_error("task broke"); });
  std::promise<std::string> next;
  runtime.spawn([&](std::stop_token) { next.set_value(threads::current_thread_name()); });
  EXPECT_EQ(next.get_future().get(), "runtime");
  EXPECT_EQ(threads::abnormal_end_count(), before + 1);
}

class GuardedCommands : public testing::DispatcherTest {};

// A command's blocking body and its runtime task: the call is answered with the Other error, and
// the program answers the next command.
TEST_F(GuardedCommands, ABodyThatThrowsAnswersItsCallWithTheErrorAndTheNextCommandIsAnswered) {
  Answers blocking;
  {
    CommandCall call(*app_, request("probe_blocking", "{}"), blocking.sink());
    run_blocking(call, []() -> Result<std::string> { throw std::runtime_error("disk vanished"); });
  }
  const Answer blocked = blocking.wait_first();
  EXPECT_FALSE(blocked.ok);
  EXPECT_NE(blocked.json.find("blocking task failed: disk vanished"), std::string::npos) << blocked.json;

  Answers task;
  {
    CommandCall call(*app_, request("probe_task", "{}"), task.sink());
    run_task(call, [](std::stop_token) -> Result<std::string> { throw std::out_of_range("page index"); });
  }
  const Answer tasked = task.wait_first();
  EXPECT_FALSE(tasked.ok);
  EXPECT_NE(tasked.json.find("blocking task failed: page index"), std::string::npos) << tasked.json;

  EXPECT_TRUE(call("get_settings").ok);
}

// A command's glue that ends abnormally, on the calling thread (synchronous) or on a worker: its
// call is answered with the error and the same command answers the next time.
TEST_F(GuardedCommands, AGlueThatThrowsAnswersItsCallAndTheCommandAnswersAgain) {
  for (const std::string command : {"get_app_locale", "get_settings"}) {
    threads::inject_fault_for_tests("command " + command);
    const Answer failed = call(command);
    EXPECT_FALSE(failed.ok) << command;
    EXPECT_NE(failed.json.find("command " + command + " failed: injected fault"), std::string::npos) << failed.json;
    EXPECT_TRUE(call(command).ok) << command;
  }
}

}  // namespace
}  // namespace vlm::app
