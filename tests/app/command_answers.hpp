// Commands sent the way the page sends them, for fixtures that run a real start-up: one request
// from the main window, its first answer, and the two ways a test reads that answer.
#pragma once

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/dispatch.hpp"
#include "test_app_shell.hpp"

namespace vlm::app::testing {

inline Answer dispatch_and_wait(shell::App& app, const std::string& command, const nlohmann::json& args) {
  Answers answers;
  shell::CommandRequest request;
  request.command = command;
  request.args_json = args.dump();
  request.window_label = "main";
  EXPECT_TRUE(dispatch_command(app, std::move(request), answers.sink())) << command;
  return answers.wait_first();
}

// The answer of a command expected to succeed, parsed.
inline nlohmann::json expect_answer(shell::App& app, const std::string& command, const nlohmann::json& args) {
  const Answer answer = dispatch_and_wait(app, command, args);
  EXPECT_TRUE(answer.ok) << command << ": " << answer.json;
  return nlohmann::json::parse(answer.json);
}

// The refusal's text: its detail, or the message of a text the catalogue gives its own key.
inline std::string expect_refusal(shell::App& app, const std::string& command, const nlohmann::json& args) {
  const Answer answer = dispatch_and_wait(app, command, args);
  EXPECT_FALSE(answer.ok) << command << ": " << answer.json;
  const nlohmann::json error = nlohmann::json::parse(answer.json);
  return error["args"].contains("detail") ? error["args"]["detail"].get<std::string>() : error["message"].get<std::string>();
}

}  // namespace vlm::app::testing
