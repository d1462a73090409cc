// A real start-up in a temporary folder with a one-worker command runtime, for tests that drive
// commands through the dispatcher and wait for their answers.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app/async_runtime.hpp"
#include "app/dispatch.hpp"
#include "app/setup.hpp"
#include "fakes/temp_dir.hpp"
#include "test_app_shell.hpp"

namespace vlm::app::testing {

class DispatcherTest : public ::testing::Test {
 protected:
  void SetUp() override { start(); }
  void TearDown() override { runtime_->shutdown(); }

  // A start-up on the test's folder with its one-worker runtime.
  void start() {
    app_ = std::make_unique<TestApp>(dir_ / "app");
    ASSERT_TRUE(setup_app(*app_));
    runtime_ = std::make_shared<AsyncRuntime>(1);
    app_->state().manage(CommandRuntime{runtime_});
  }

  // Dispatches and waits for the answer.
  Answer call(const std::string& command, const std::string& args_json = "{}") {
    Answers answers;
    EXPECT_TRUE(dispatch_command(*app_, request(command, args_json), answers.sink())) << command;
    return answers.wait_first();
  }
  static shell::CommandRequest request(const std::string& command, const std::string& args_json) {
    shell::CommandRequest r;
    r.command = command;
    r.args_json = args_json;
    r.window_label = "main";
    return r;
  }

  vlm::testing::TempDir dir_;
  std::unique_ptr<TestApp> app_;
  std::shared_ptr<AsyncRuntime> runtime_;
};

}  // namespace vlm::app::testing
