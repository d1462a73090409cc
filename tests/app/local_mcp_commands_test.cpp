// The local MCP server's commands over a real start-up: the start-up task, the confirmation word,
// the status the settings page reads and the stop.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/app_state.hpp"
#include "app/async_runtime.hpp"
#include "app/setup.hpp"
#include "command_answers.hpp"
#include "fakes/temp_dir.hpp"
#include "mcp/local_server/server.hpp"
#include "test_app_shell.hpp"

namespace vlm::app {
namespace {

using nlohmann::json;

class LocalMcpCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = std::make_unique<testing::TestApp>(dir_.path() / "app");
    runtime_ = std::make_shared<AsyncRuntime>(2);
    app_->state().manage(CommandRuntime{runtime_});
    ASSERT_TRUE(setup_app(*app_));
    // The start-up task has looked for the user's wish (there is none) and told the page.
    ASSERT_EQ(app_->wait_for_events("mcp://restore-progress"), std::vector<std::string>{"null"});
  }
  void TearDown() override {
    testing::expect_answer(*app_, "mcp_server_stop", json::object());
    runtime_->shutdown();
  }

  vlm::testing::TempDir dir_;
  std::unique_ptr<testing::TestApp> app_;
  std::shared_ptr<AsyncRuntime> runtime_;
};

TEST_F(LocalMcpCommands, StartNeedsTheConfirmationWordThenRunsUntilStopped) {
  EXPECT_EQ(testing::expect_refusal(*app_, "mcp_server_start", json{{"confirmation", "eavtl_bsevv_evv"}}),
            "需在桌面确认开启本地工具");
  EXPECT_EQ(testing::expect_answer(*app_, "mcp_server_status", json::object())["running"], false);

  const json started =
      testing::expect_answer(*app_, "mcp_server_start", json{{"confirmation", "EAVTL_BSEVV_EVV"}});
  EXPECT_EQ(started["running"], true);
  EXPECT_EQ(started["startupRequested"], true);
  EXPECT_EQ(started["tokenRef"], "mcp.local_server.token");
  EXPECT_EQ(started["activeCalls"], 0);
  EXPECT_TRUE(started["endpoint"].get<std::string>().starts_with("http://127.0.0.1:"));
  EXPECT_EQ(testing::expect_answer(*app_, "mcp_server_status", json::object()), started);

  EXPECT_EQ(testing::expect_answer(*app_, "mcp_server_stop", json::object()), json(nullptr));
  const json stopped = testing::expect_answer(*app_, "mcp_server_status", json::object());
  EXPECT_EQ(stopped["running"], false);
  EXPECT_EQ(stopped["startupRequested"], false);
  EXPECT_EQ(stopped["endpoint"], json(nullptr));
}

}  // namespace
}  // namespace vlm::app
