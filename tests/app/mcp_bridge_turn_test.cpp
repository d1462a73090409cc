// An agent turn of the chat-completions fake that calls a tool of a connected outside MCP server
// (the SDK fixture over stdio): the approval shows exactly what goes to the server, and only an
// approved call reaches it.
#include <fstream>

#include "../mcp/client/interop_peer.hpp"
#include "game_tools_fixture.hpp"
#include "mcp/budget/memory.hpp"

namespace vlm::app::testing {
namespace {

using nlohmann::json;

class BridgedToolTurns : public GameToolTurns {
 protected:
  void SetUp() override {
    mcp::set_mcp_memory_limit_for_tests(1ULL << 30);
    GameToolTurns::SetUp();
    const json config = {{"id", "fixture"},
                         {"name", "Fixture"},
                         {"transport", "stdio"},
                         {"command", vlm::testing::node_program()},
                         {"args", {vlm::testing::fixture_script(), "stdio", "--call-log", call_log().string()}},
                         {"url", nullptr},
                         {"bearer_secret_ref", nullptr},
                         {"enabled", true}};
    ASSERT_TRUE(call("mcp_create", json{{"config", config}}.dump()).ok);
    const Answer connected = call("mcp_connect", json{{"expectedConfig", config}, {"acceptsUnsandboxedStdio", true}}.dump());
    ASSERT_TRUE(connected.ok) << connected.json;
    echo_ = json::parse(connected.json)["tools"][0];
  }
  void TearDown() override {
    EXPECT_TRUE(call("mcp_disconnect", json{{"id", "fixture"}}.dump()).ok);
    GameToolTurns::TearDown();
    mcp::set_mcp_memory_limit_for_tests(std::nullopt);
  }

  std::filesystem::path call_log() const { return dir_.path() / "calls.txt"; }
  std::vector<std::string> calls() const {
    std::vector<std::string> lines;
    std::ifstream in(call_log());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  std::string echo_;
};

TEST_F(BridgedToolTurns, TheApprovedCallReachesTheServerAndItsResultTheModel) {
  ASSERT_EQ(echo_.rfind("mcp__fixture__echo_", 0), 0u) << echo_;
  start_call(echo_, {{"text", "hello"}});
  const json request = approval();
  const json preview = request["preview"];
  EXPECT_EQ(preview["tool"], "echo");
  EXPECT_EQ(preview["arguments"], json({{"text", "hello"}}));
  EXPECT_EQ(preview["trust"], "untrusted_external");
  EXPECT_EQ(preview["server"]["id"], "fixture");
  EXPECT_TRUE(calls().empty());

  answer(request, true);
  const json done = result();
  ASSERT_EQ(done["status"], "done") << done.dump();
  EXPECT_EQ(done["result"]["content"][0]["text"], "hello");
  EXPECT_EQ(calls(), std::vector<std::string>{R"(echo {"text":"hello"})"});
  // The model's next request carries the tool's result.
  const auto requests = fake_.chat_requests();
  ASSERT_EQ(requests.size(), 2u);
  std::vector<std::string> tool_messages;
  const json body = json::parse(requests[1].body);
  for (const json& message : body["messages"]) {
    if (message["role"] == "tool") tool_messages.push_back(message["content"]);
  }
  ASSERT_EQ(tool_messages.size(), 1u);
  EXPECT_EQ(json::parse(tool_messages[0])["content"][0]["text"], "hello");
}

TEST_F(BridgedToolTurns, ARejectedCallNeverReachesTheServer) {
  start_call(echo_, {{"text", "no"}});
  answer(approval(), false);
  const json done = result();
  EXPECT_NE(done["status"], "done") << done.dump();
  EXPECT_TRUE(calls().empty());
}

}  // namespace
}  // namespace vlm::app::testing
