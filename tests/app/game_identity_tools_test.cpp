// The identity tools in agent turns: the local preview runs without asking; the web search asks
// for its exact query and fixed destination even under auto_approve, and the stand-in search
// script receives exactly the approved query; a call that no longer matches its approval sends
// nothing.
#include "fakes/search_script_stub.hpp"
#include "game_tools_fixture.hpp"

namespace vlm::app::testing {
namespace {

using nlohmann::json;
using vlm::testing::SearchScriptStub;

// The fixture offers the sample folder and the stub to whole agent turns, where the model's call
// passes through the approval step, and to direct calls on a tool. In both, the stub's log is the
// proof of what was sent.
class IdentityToolTurns : public GameToolTurns {
 protected:
  void SetUp() override {
    // The base set-up comes first because it assigns root_, from which the stub and the sample
    // folder take their paths.
    GameToolTurns::SetUp();
    // The test application's executable folder is the test's folder.
    stub_ = std::make_unique<SearchScriptStub>(root_ / "script-runtime");
    stub_->answer("default", {{"document", SearchScriptStub::available(SearchScriptStub::numbered_hits(1, 8))}});
    folder_ = root_ / "Games" / "Mystery Quest";
    fs::create_directories(folder_ / "Content");
    vlm::testing::write_file(folder_ / "mq.bin", "data");
  }
  std::vector<std::string> searched_queries() {
    std::vector<std::string> queries;
    for (const std::string& line : stub_->requests()) queries.push_back(json::parse(line)["query"]);
    return queries;
  }
  // These are the only two keys the search tool accepts; tests change a copy to provoke a refusal.
  json search_args(const std::string& query) const { return {{"directory", folder_.string()}, {"public_query", query}}; }

  std::unique_ptr<SearchScriptStub> stub_;
  fs::path folder_;
};

TEST_F(IdentityToolTurns, TheLocalPreviewRunsWithoutAskingAndTakesOnlyTheDirectory) {
  const json done = run("preview_game_identity", {{"directory", folder_.string()}});
  ASSERT_EQ(done["status"], "done") << done.dump();
  EXPECT_EQ(done["result"]["rootPath"], folder_.string());
  EXPECT_EQ(done["result"]["fingerprint"].get<std::string>().size(), 64u);
  EXPECT_EQ(done["result"]["suggestedQuery"], "Mystery Quest game");
  EXPECT_EQ(events_named("approval-request"), 0u);
  // An extra key is refused rather than ignored, and the message names the one key allowed.
  EXPECT_EQ(error_of(run("preview_game_identity", {{"directory", folder_.string()}, {"x", 1}})),
            "无效输入: 只接受 directory");
  EXPECT_TRUE(searched_queries().empty());
}

TEST_F(IdentityToolTurns, TheSearchAsksUnderAutoApproveAndSendsExactlyTheApprovedQuery) {
  start_call("search_game_identity", search_args("Mystery Quest game"), "auto_approve");
  // This waits for the request event. The turn then stands still until it is answered, so the
  // empty log checked below cannot be a matter of timing.
  const json request = approval();
  const json preview = request["preview"];
  EXPECT_EQ(preview["provider"], "bing");
  EXPECT_EQ(preview["destination"], "https://www.bing.com/search");
  EXPECT_EQ(preview["arguments"], search_args("Mystery Quest game"));
  EXPECT_EQ(preview["untrustedResults"], true);
  EXPECT_EQ(preview["fingerprint"].get<std::string>().size(), 64u);
  EXPECT_TRUE(searched_queries().empty());
  answer(request, true);
  const json done = result();
  ASSERT_EQ(done["status"], "done") << done.dump();
  EXPECT_EQ(searched_queries(), std::vector<std::string>{"Mystery Quest game"});
  EXPECT_EQ(done["result"]["status"], "available");
  EXPECT_EQ(done["result"]["query"], "Mystery Quest game");
  // The result carries the fingerprint the approval showed, so the search ran against the folder
  // state that was approved.
  EXPECT_EQ(done["result"]["fingerprint"], preview["fingerprint"]);
  EXPECT_EQ(done["result"]["candidates"].size(), 5u);
  EXPECT_EQ(count("SELECT count(*) FROM game_identity_searches"), 1);
}

TEST_F(IdentityToolTurns, ArgumentsAndQueriesThatMayNotLeaveAreRefusedBeforeAnyFolderIsRead) {
  json third = search_args("Mystery Quest game");
  third["count"] = 5;
  EXPECT_EQ(error_of(run("search_game_identity", third)), "无效输入: 只接受 directory 与 public_query");
  // The query contains the sample folder's absolute path, which is enough for a refusal.
  EXPECT_EQ(error_of(run("search_game_identity", search_args("about " + folder_.string()))),
            "权限被拒绝: 搜索词中不能包含本地路径或私人文件内容");
  // Both calls fail before the approval step, so the user is never asked about them.
  EXPECT_EQ(events_named("approval-request"), 0u);
  EXPECT_TRUE(searched_queries().empty());
}

TEST_F(IdentityToolTurns, AnExecutionThatDiffersFromItsApprovalSendsNothing) {
  // The tool is called directly, without a turn, so that a preview can be paired with arguments or
  // payloads it was not made for.
  const auto search = tool("search_game_identity");
  const agent::ToolContext context{.caller = agent::ToolCaller::Agent, .caller_id = "c"};
  const auto preview = search->preview(context, search_args("Mystery Quest game"));
  ASSERT_TRUE(preview) << preview.error().debug();
  EXPECT_EQ(preview->effect, 5);

  // One added letter, "games" for "game", is already a different query.
  const auto other_query = search->execute(context, search_args("Mystery Quest games"), *preview);
  ASSERT_FALSE(other_query);
  EXPECT_EQ(other_query.error().kind(), ErrorKind::Denied);
  EXPECT_EQ(other_query.error().text(), "搜索内容与已审批预览不一致");

  agent::ToolPreview altered = *preview;
  // Here the arguments match and only the approved destination differs; the refusal is the same as
  // for a changed query.
  altered.payload["destination"] = "https://example.org/search";
  const auto redirected = search->execute(context, search_args("Mystery Quest game"), altered);
  ASSERT_FALSE(redirected);
  EXPECT_EQ(redirected.error().text(), "搜索内容与已审批预览不一致");

  agent::ToolPreview local_change = *preview;
  // The payload is untouched and only the effect changes from 5 to 2. The different message shows
  // that the effect is checked separately.
  local_change.effect = 2;
  const auto wrong_kind = search->execute(context, search_args("Mystery Quest game"), local_change);
  ASSERT_FALSE(wrong_kind);
  EXPECT_EQ(wrong_kind.error().text(), "游戏识别审批类型不匹配");
  EXPECT_TRUE(searched_queries().empty());

  // A trailing separator names the same folder.
  json trailing = search_args("Mystery Quest game");
  // The path text differs from the approved one but leads to the same folder, so the approval
  // still holds.
  trailing["directory"] = folder_.string() + "/";
  const auto searched = search->execute(context, trailing, *preview);
  ASSERT_TRUE(searched) << searched.error().debug();
  // One query in total: the three refused executions above added none.
  EXPECT_EQ(searched_queries(), std::vector<std::string>{"Mystery Quest game"});
}

TEST_F(IdentityToolTurns, BothToolsOfferTheSameDefinitionToMcpHosts) {
  for (const std::string name : {"preview_game_identity", "search_game_identity"}) {
    const auto t = tool(name);
    // The name is added to the failure text, since both tools pass through the same loop.
    EXPECT_EQ(t->definition().parameters, t->mcp_definition().parameters) << name;
    EXPECT_EQ(t->definition().description, t->mcp_definition().description) << name;
  }
  // Both arguments are required, so the model cannot leave the query out and have the tool choose
  // one.
  EXPECT_EQ(tool("search_game_identity")->definition().parameters["required"], json::array({"directory", "public_query"}));
}

}  // namespace
}  // namespace vlm::app::testing
