// Agent turns that call the game tools, through the dispatcher over a real start-up and against the
// chat-completions fake: each turn the model calls one tool and then answers; the page approves or
// leaves the call's approval request; the shell's opener is a recorder. Games, adapter packages and
// conversations are rows of the real manager.db, game folders real folders under the test's folder.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/runtime/runtime.hpp"
#include "agent/tools/registry.hpp"
#include "app/app_state.hpp"
#include "dispatcher_fixture.hpp"
#include "fakes/chat_completions_fake.hpp"
#include "model/catalog/model_metadata.hpp"
#include "shell/shell_open.hpp"

namespace vlm::app::testing {

namespace fs = std::filesystem;

class GameToolTurns : public DispatcherTest {
 protected:
  using json = nlohmann::json;

  void SetUp() override {
    DispatcherTest::SetUp();
    agent::set_model_catalog_address(fake_.catalog_address());
    json settings = json::parse(call("get_settings").json);
    settings["base_url"] = fake_.base_url();
    settings["model"] = "m";
    ASSERT_TRUE(call("set_settings", json{{"settings", settings}}.dump()).ok);
    shell::set_shell_open_recorder_for_testing([opened = opened_](std::string_view uri) -> Status {
      std::lock_guard lock(opened->mutex);
      opened->uris.emplace_back(uri);
      return {};
    });
    root_ = fs::canonical(fs::path(dir_.path()));
  }
  void TearDown() override {
    DispatcherTest::TearDown();
    shell::set_shell_open_recorder_for_testing({});
    agent::set_model_catalog_address(std::nullopt);
  }

  const AppState& state() { return *app_->try_state<AppState>(); }

  std::vector<std::string> opened() {
    std::lock_guard lock(opened_->mutex);
    return opened_->uris;
  }

  // A new conversation for the next turns; `game_id` and `workspace` as the page would set them.
  void conversation(const std::optional<std::vector<std::string>>& workspace = std::nullopt,
                    const std::optional<std::string>& game_id = std::nullopt) {
    json args = {{"title", ""}};
    if (workspace) args["workspaceGameIds"] = *workspace;
    if (game_id) args["gameId"] = *game_id;
    const Answer created = call("create_conversation", args.dump());
    ASSERT_TRUE(created.ok) << created.json;
    conversation_ = json::parse(created.json)["id"];
  }

  // One turn: the model calls `tool` with `arguments`, then closes with a text once it has the result.
  void start_call(const std::string& tool, const json& arguments, const std::string& mode = "request_approval") {
    if (conversation_.empty()) conversation();
    fake_.push(vlm::testing::ChatCompletionsFake::tool_calls_reply(
        {vlm::testing::ToolCallPiece{0, "call_" + std::to_string(++calls_), tool, arguments.dump()}}));
    fake_.push(vlm::testing::ChatCompletionsFake::text_reply({"好"}));
    const Answer started = call(
        "start_turn",
        json{{"request", {{"conversationId", conversation_}, {"content", "游戏"}, {"permissionMode", mode}}}}.dump());
    ASSERT_TRUE(started.ok) << started.json;
  }

  // The next agent event of `kind` ("approval-request", "tool-result", "done"), whole.
  json next_event(const std::string& kind) {
    const std::size_t wanted = ++seen_[kind];
    const auto payloads = app_->wait_for_events("agent://" + kind, wanted);
    if (payloads.size() < wanted) {
      ADD_FAILURE() << "no agent event " << kind;
      return json();
    }
    return json::parse(payloads[wanted - 1]);
  }

  // How many agent events of `kind` were sent so far.
  std::size_t events_named(const std::string& kind) {
    std::size_t n = 0;
    for (const auto& [name, payload] : app_->events()) n += name == "agent://" + kind ? 1 : 0;
    return n;
  }

  // The approval request of the running call.
  json approval() { return next_event("approval-request")["payload"]; }

  void answer(const json& request, bool approved) {
    const Answer answered = call("respond_approval", json{{"conversationId", conversation_},
                                                          {"approvalId", request["approvalId"]},
                                                          {"response", {{"approved", approved}}}}
                                                         .dump());
    ASSERT_TRUE(answered.ok) << answered.json;
  }

  // The call's result ({"status","result",...}) once its turn is done.
  json result() {
    json payload = next_event("tool-result")["payload"];
    next_event("done");
    return payload;
  }

  // A call that runs without approval: its result.
  json run(const std::string& tool, const json& arguments, const std::string& mode = "request_approval") {
    start_call(tool, arguments, mode);
    return result();
  }
  // A call that asks: approved at once, its result.
  json run_approved(const std::string& tool, const json& arguments, const std::string& mode = "request_approval") {
    start_call(tool, arguments, mode);
    answer(approval(), true);
    return result();
  }

  // The tool as the local MCP server would reach it.
  std::shared_ptr<const agent::AgentTool> tool(const std::string& name) {
    const auto* runtime = app_->try_state<agent::AgentRuntime>();
    return agent::get_tool(*runtime->tool_registry, name).value();
  }
  static agent::ToolContext mcp_context() { return agent::ToolContext{.caller = agent::ToolCaller::Mcp, .caller_id = "c1"}; }

  void insert_game(const std::string& id, const std::string& name, const fs::path& root,
                   const std::optional<std::string>& steam_app_id = std::nullopt, const json& metadata = json::object()) {
    auto locked = state().db.lock();
    auto added = locked->execute(
        "INSERT INTO games(id,name,slug,root_path,steam_app_id,metadata_json,created_at,updated_at) "
        "VALUES (?1,?2,'unknown',?3,?4,?5,'t','t')",
        {id, name, root.string(), steam_app_id, metadata.dump()});
    ASSERT_TRUE(added) << added.error().debug();
  }
  void execute_sql(const std::string& sql, const db::Params& params = {}) {
    auto locked = state().db.lock();
    auto done = locked->execute(sql, params);
    ASSERT_TRUE(done) << done.error().debug();
  }
  std::int64_t count(const std::string& sql, const db::Params& params = {}) {
    auto locked = state().db.lock();
    return locked->query_scalar<std::int64_t>(sql, params).value();
  }
  std::optional<std::string> text(const std::string& sql, const db::Params& params = {}) {
    auto locked = state().db.lock();
    return locked->query_scalar<std::optional<std::string>>(sql, params).value();
  }

  static json sample_adapter() {
    std::ifstream in(std::string(VLM_FIXTURES_DIR) + "/adapters/sample-game.json");
    std::stringstream content;
    content << in.rdbuf();
    return json::parse(content.str());
  }
  void add_adapter(const json& manifest, bool enabled = true) {
    auto locked = state().db.lock();
    auto added = locked->execute(
        "INSERT INTO plugins(slug,name,game_name,version,source,install_path,adapter_json,enabled,created_at,updated_at) "
        "VALUES (?1,?2,'g',?3,'external','/p',?4,?5,'t','t')",
        {manifest["slug"].get<std::string>(), manifest["name"].get<std::string>(), manifest["version"].get<std::string>(),
         manifest.dump(), static_cast<std::int64_t>(enabled ? 1 : 0)});
    ASSERT_TRUE(added) << added.error().debug();
  }
  // A folder holding Game.exe and Data, the sample adapter's two required markers.
  fs::path make_game(const fs::path& folder) {
    fs::create_directories(folder / "Data");
    vlm::testing::write_file(folder / "Game.exe", "MZ");
    return folder;
  }

  static std::string error_of(const json& result) { return result["result"]["error"]; }

  vlm::testing::ChatCompletionsFake fake_;
  fs::path root_;
  std::string conversation_;
  int calls_ = 0;
  std::map<std::string, std::size_t> seen_;
  struct Opened {
    std::mutex mutex;
    std::vector<std::string> uris;
  };
  std::shared_ptr<Opened> opened_ = std::make_shared<Opened>();
};

}  // namespace vlm::app::testing
