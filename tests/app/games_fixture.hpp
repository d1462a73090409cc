// A started application for the game-finding commands: HOME, TMPDIR and the XDG folders point
// into a temporary folder, plugins rows are added from the sample adapter fixture, and commands
// go through the dispatcher with JSON arguments.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "app/app_state.hpp"
#include "app/async_runtime.hpp"
#include "app/dispatch.hpp"
#include "app/setup.hpp"
#include "app/usage_events.hpp"
#include "fakes/temp_dir.hpp"
#include "storage/page_tasks/page_task.hpp"
#include "test_app_shell.hpp"

namespace vlm::app::testing {

namespace fs = std::filesystem;

struct Reply {
  bool ok = false;
  nlohmann::json value;
};

class GameCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::canonical(dir_.path());
    home_ = root_ / "home";
    tmp_ = root_ / "tmp";
    fs::create_directories(home_);
    fs::create_directories(tmp_);
    set_env("HOME", home_.string());
    set_env("XDG_DATA_HOME", (home_ / ".local/share").string());
    set_env("XDG_CONFIG_HOME", (home_ / ".config").string());
    set_env("TMPDIR", tmp_.string());
    start();
  }

  // A start-up on the test's folders, as the program's own start makes it.
  void start() {
    app_ = std::make_unique<TestApp>(root_ / "app");
    ASSERT_TRUE(setup_app(*app_));
    runtime_ = std::make_shared<AsyncRuntime>(2);
    app_->state().manage(CommandRuntime{runtime_});
    app_->state().manage(
        UsageEventQueue{std::make_shared<std::function<void(std::string_view)>>([events = events_](std::string_view name) {
          std::lock_guard lock(events->mutex);
          events->names.emplace_back(name);
        })});
  }
  // The program ends and starts again on the same folders.
  void restart() {
    runtime_->shutdown();
    runtime_.reset();
    app_.reset();
    start();
  }

  // The usage events queued so far.
  std::vector<std::string> usage_events() {
    std::lock_guard lock(events_->mutex);
    return events_->names;
  }
  void TearDown() override {
    // A start that failed in SetUp made no runtime.
    if (runtime_) runtime_->shutdown();
    // Scan workers of cancelled tasks stop at their next check; none may outlive the test's folders.
    for (int i = 0; i < 500 && page_tasks::workers_running() > 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(page_tasks::workers_running(), 0u);
    for (const auto& [name, value] : saved_env_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

  void set_env(const std::string& name, const std::string& value) {
    const char* old = std::getenv(name.c_str());
    saved_env_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name.c_str(), value.c_str(), 1);
  }

  Reply call(const std::string& command, const nlohmann::json& args) {
    shell::CommandRequest request;
    request.command = command;
    request.args_json = args.dump();
    request.window_label = "main";
    Answers answers;
    EXPECT_TRUE(dispatch_command(*app_, std::move(request), answers.sink()));
    const Answer answer = answers.wait_first();
    return Reply{answer.ok, nlohmann::json::parse(answer.json, nullptr, false)};
  }

  // The answer of a command that must succeed; a failed expectation when it refused.
  nlohmann::json ok(const std::string& command, const nlohmann::json& args = nlohmann::json::object()) {
    const Reply reply = call(command, args);
    EXPECT_TRUE(reply.ok) << command << ": " << reply.value.dump();
    return reply.value;
  }

  const AppState& state() { return *app_->try_state<AppState>(); }

  static nlohmann::json sample_adapter() {
    std::ifstream in(std::string(VLM_FIXTURES_DIR) + "/adapters/sample-game.json");
    std::stringstream text;
    text << in.rdbuf();
    return nlohmann::json::parse(text.str());
  }

  void add_adapter(const nlohmann::json& manifest) {
    auto locked = state().db.lock();
    auto added = locked->execute(
        "INSERT INTO plugins(slug,name,game_name,version,source,install_path,adapter_json,created_at,updated_at) "
        "VALUES (?1,?2,'g',?3,'external','/p',?4,'t','t')",
        {manifest["slug"].get<std::string>(), manifest["name"].get<std::string>(), manifest["version"].get<std::string>(),
         manifest.dump()});
    ASSERT_TRUE(added) << added.error().debug();
  }

  void register_game(const std::string& id, const std::string& name, const fs::path& root) {
    auto locked = state().db.lock();
    ASSERT_TRUE(locked->execute(
        "INSERT INTO games(id,name,slug,root_path,created_at,updated_at) VALUES (?1,?2,'unknown',?3,'t','t')",
        {id, name, root.string()}));
  }

  // A folder holding Game.exe and Data, the sample adapter's two required markers.
  fs::path make_game(const fs::path& folder, bool with_data = true) {
    fs::create_directories(folder);
    vlm::testing::write_file(folder / "Game.exe", "MZ");
    if (with_data) fs::create_directories(folder / "Data");
    return folder;
  }

  vlm::testing::TempDir dir_;
  fs::path root_;
  fs::path home_;
  fs::path tmp_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_env_;
  std::unique_ptr<TestApp> app_;
  std::shared_ptr<AsyncRuntime> runtime_;
  struct Events {
    std::mutex mutex;
    std::vector<std::string> names;
  };
  std::shared_ptr<Events> events_ = std::make_shared<Events>();
};

inline nlohmann::json invalid_reply(const std::string& detail) {
  return {{"key", "error.invalid"}, {"args", {{"detail", detail}}}, {"message", "无效输入: " + detail}};
}

inline nlohmann::json user_source() {
  return {{"kind", "user"},
          {"metadataPath", nullptr},
          {"displayName", nullptr},
          {"steamAppId", nullptr},
          {"completeInstall", nullptr}};
}

}  // namespace vlm::app::testing
