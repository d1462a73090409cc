// The program's end on a real start-up: the order in which it stops what still runs.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>

#include "agent/runtime/runtime.hpp"
#include "app/async_runtime.hpp"
#include "app/run.hpp"
#include "app/setup.hpp"
#include "core/util/program_stop.hpp"
#include "fakes/program_stop_lowered.hpp"
#include "fakes/temp_dir.hpp"
#include "mcp/connections/connect.hpp"
#include "test_app_shell.hpp"

namespace vlm::app {
namespace {

// A turn still running when the program ends is cancelled while the outside MCP connections are
// still there: a tool call it waits on then ends as cancelled, not as a failure of a connection
// closed under it.
TEST(ProgramEnd, CancelsTheTurnsBeforeItClosesTheMcpConnections) {
  const vlm::testing::ProgramStopLowered reset;
  vlm::testing::TempDir dir;
  auto app = std::make_unique<testing::TestApp>(dir.path() / "app");
  auto runtime = std::make_shared<AsyncRuntime>(2);
  app->state().manage(CommandRuntime{runtime});
  ASSERT_TRUE(setup_app(*app));
  ASSERT_EQ(app->wait_for_events("mcp://restore-progress").size(), 1u);
  auto* agent = app->try_state<agent::AgentRuntime>();
  const auto* connections = app->try_state<mcp::McpConnections>();
  ASSERT_NE(agent, nullptr);
  ASSERT_NE(connections, nullptr);

  // Whether the connection table was already shut when the turn was told to stop: read in the
  // cancel itself, which runs its callbacks as it is asked.
  std::promise<bool> shut_at_cancel;
  std::stop_source cancel;
  std::stop_callback observe(cancel.get_token(), [&] {
    std::lock_guard lock(connections->table->mutex);
    shut_at_cancel.set_value(connections->table->shut);
  });
  agent->turn_threads->spawn(cancel, [token = cancel.get_token()] {
    std::mutex mutex;
    std::condition_variable_any stopped;
    std::unique_lock lock(mutex);
    stopped.wait(lock, token, [] { return false; });
  });

  end_program_work(*app, *runtime);
  auto observed = shut_at_cancel.get_future();
  ASSERT_EQ(observed.wait_for(std::chrono::seconds(0)), std::future_status::ready) << "the turn was never cancelled";
  EXPECT_FALSE(observed.get()) << "the MCP connections were closed before the turns were cancelled";
  {
    std::lock_guard lock(connections->table->mutex);
    EXPECT_TRUE(connections->table->shut);
  }
  agent->turn_threads->join_all();
  app.reset();
}

}  // namespace
}  // namespace vlm::app
