// The agent's read_logs and diagnose_game tools in turns against the chat-completions fake, over a
// real start-up: the tool's report is the command's report, a call without a game is refused, and
// a read paged by one conversation cannot be continued from another.
#include <functional>

#include "game_tools_fixture.hpp"

namespace vlm::app::testing {
namespace {

class DiagnosticToolTurns : public GameToolTurns {
 protected:
  // A game of the sample adapter whose declared log holds `log`.
  std::string game_with_log(const std::string& log) {
    json adapter = sample_adapter();
    adapter["logPaths"] = json::array({{{"root", "game-root"}, {"path", "logs/game.log"}, {"platforms", {"windows"}}}});
    add_adapter(adapter);
    const fs::path game = make_game(root_ / "Sample");
    vlm::testing::write_file(game / "logs" / "game.log", log);
    const Answer registered = call("register_game", json{{"directory", game.string()}}.dump());
    EXPECT_TRUE(registered.ok) << registered.json;
    return json::parse(registered.json).value("id", "");
  }
};

TEST_F(DiagnosticToolTurns, DiagnoseGameReturnsTheCommandsReport) {
  const std::string game_id = game_with_log("started\nMissing dependency: foo\n");
  const json called = run("diagnose_game", {{"game_id", game_id}});
  ASSERT_EQ(called["status"], "done") << called.dump();
  const json& report = called["result"];
  const Answer command = call("diagnose_game", json{{"gameId", game_id}}.dump());
  ASSERT_TRUE(command.ok) << command.json;
  EXPECT_EQ(report, json::parse(command.json));
  EXPECT_EQ(report["status"], "findings");
  EXPECT_EQ(report["evidence"][0]["text"], "Missing dependency: foo");
  // The text the model is sent lists the keys of every object in ascending order. It is read
  // back keeping the order it was written in, since the plain JSON value sorts them itself.
  std::vector<std::string> sent;
  for (const auto& request : fake_.chat_requests()) {
    const json body = json::parse(request.body);
    for (const auto& message : body["messages"]) {
      if (message["role"] == "tool") sent.push_back(message["content"]);
    }
  }
  ASSERT_EQ(sent.size(), 1u);
  const auto as_written = nlohmann::ordered_json::parse(sent[0]);
  EXPECT_EQ(json::parse(sent[0]), report);
  std::size_t objects = 0;
  std::function<void(const nlohmann::ordered_json&)> check = [&](const nlohmann::ordered_json& value) {
    if (value.is_object()) {
      ++objects;
      std::vector<std::string> keys;
      for (const auto& [key, member] : value.items()) keys.push_back(key);
      EXPECT_TRUE(std::ranges::is_sorted(keys)) << value.dump();
    }
    if (value.is_structured()) {
      for (const auto& member : value) check(member);
    }
  };
  check(as_written);
  EXPECT_GT(objects, 4u);
  EXPECT_EQ(as_written.begin().key(), "causes");
}

TEST_F(DiagnosticToolTurns, ArgumentsAreRefusedAsTheToolSays) {
  const std::string game_id = game_with_log("line\n");
  const std::vector<std::pair<json, std::string>> cases = {
      {json::object(), "缺少 game_id"},
      {{{"game_id", 5}}, "缺少 game_id"},
      {{{"game_id", game_id}, {"options", {{"maxfiles", 2}}}}, "maxfiles"},
      {{{"game_id", game_id}, {"options", {{"maxFiles", 0}}}}, "诊断分页参数必须为正数"},
  };
  for (const auto& [arguments, text] : cases) {
    const json called = run("read_logs", arguments);
    ASSERT_EQ(called["status"], "error") << called.dump();
    EXPECT_NE(error_of(called).find(text), std::string::npos) << arguments.dump() << " " << called.dump();
  }
}

TEST_F(DiagnosticToolTurns, ReadsUseTheToolBudgetsAndStayWithTheirConversation) {
  const std::string game_id = game_with_log(std::string(100'000, 'x') + "\n");
  const std::string request = "6f1d7a38-4bb4-4c7e-9a1e-3a55e8a5f801";
  conversation();
  const json first = run("read_logs", {{"game_id", game_id}, {"options", {{"page", {{"requestId", request}}}}}});
  ASSERT_EQ(first["status"], "done") << first.dump();
  // 65,536 bytes a page, not the command's 262,144.
  EXPECT_EQ(first["result"]["files"][0]["bytesRead"], 65'536);
  EXPECT_EQ(first["result"]["nextCursor"], request);

  const std::string owner = conversation_;
  conversation();
  const json other = run("read_logs", {{"game_id", game_id}, {"options", {{"page", {{"cursor", request}}}}}});
  ASSERT_EQ(other["status"], "error") << other.dump();
  EXPECT_NE(error_of(other).find("分页任务不存在或已结束"), std::string::npos) << other.dump();

  conversation_ = owner;
  const json next = run("read_logs", {{"game_id", game_id}, {"options", {{"page", {{"cursor", request}}}}}});
  ASSERT_EQ(next["status"], "done") << next.dump();
  EXPECT_EQ(next["result"]["files"][0]["continued"], true);
  EXPECT_TRUE(next["result"]["nextCursor"].is_null());
}

}  // namespace
}  // namespace vlm::app::testing
