// The agent's publish_plugin tool in real turns, through the dispatcher over a real start-up and
// against the chat-completions fake: the model calls the tool, the page answers its approval
// request by permission mode, and what the tool did is read from the rows of manager.db.
#include <gtest/gtest.h>

#include <map>

#include "agent/publication_tool/publication_tool.hpp"
#include "core/json/value.hpp"
#include "game_tools_fixture.hpp"

namespace vlm::app::testing {
namespace {

using nlohmann::json;

const std::string kArgsRefusal = "无效输入: 请只提供 draft_id 或 slug 中的一项";

class PublicationToolTurns : public GameToolTurns {
 protected:
  std::int64_t publications() { return count("SELECT COUNT(*) FROM manager_publications"); }
};

TEST_F(PublicationToolTurns, TheModelIsOfferedPublishPluginWithItsSchemaKeysInSortedOrder) {
  const json done = run("publish_plugin", json::object());
  EXPECT_EQ(done["status"], "error");

  const auto requests = fake_.chat_requests();
  ASSERT_FALSE(requests.empty());
  // The schema as it went over the wire, not as a parser would re-order it.
  const std::string& body = requests[0].body;
  EXPECT_NE(body.find(R"("parameters":{"additionalProperties":false,"oneOf":[{"required":["draft_id"]},)"
                      R"({"required":["slug"]}],"properties":{"draft_id":{"minLength":1,"type":"string"},)"
                      R"("slug":{"minLength":1,"type":"string"}},"type":"object"})"),
            std::string::npos);
  std::map<std::string, json> offered;
  const json request = json::parse(body);
  for (const auto& tool : request["tools"]) offered[tool["function"]["name"]] = tool["function"];
  ASSERT_TRUE(offered.contains("publish_plugin"));
  EXPECT_EQ(offered["publish_plugin"]["description"],
            "准备发布到 Marrowick。只提供 draft_id 或 slug 中的一项；管理器核对自动生成的发布信息和完整文件原文，"
            "并按当前权限模式提交。");

  const auto publish = tool("publish_plugin");
  EXPECT_EQ(publish->definition().effect, 5);
  EXPECT_EQ(publish->mcp_definition().parameters, publish->definition().parameters);
  EXPECT_EQ(publish->mcp_definition().description, publish->definition().description);
  // The local MCP server does not offer it to outside hosts.
  const auto* runtime = app_->try_state<agent::AgentRuntime>();
  for (const auto& exported : agent::list_exported_tool_schemas(*runtime->tool_registry)) {
    EXPECT_EQ(exported.dump().find("\"publish_plugin\""), std::string::npos);
  }
  // A second registration is refused and leaves the registry as it was.
  const std::size_t registered = runtime->tool_registry->tools.size();
  auto again = agent::register_publication_tool(*runtime->tool_registry, {});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), ErrorKind::Conflict);
  EXPECT_EQ(runtime->tool_registry->tools.size(), registered);
}

struct ArgumentCase {
  std::string label;
  json arguments;
};
void PrintTo(const ArgumentCase& c, std::ostream* out) { *out << c.label; }

class PublishArgumentRefusal : public PublicationToolTurns, public ::testing::WithParamInterface<ArgumentCase> {};

TEST_P(PublishArgumentRefusal, IsOneInvalidTextBeforeAnythingIsRead) {
  const json done = run("publish_plugin", GetParam().arguments);
  EXPECT_EQ(done["status"], "error") << done.dump();
  EXPECT_EQ(error_of(done), kArgsRefusal);
  EXPECT_EQ(events_named("approval-request"), 0u);
  EXPECT_EQ(publications(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, PublishArgumentRefusal,
    ::testing::Values(ArgumentCase{"Neither", json::object()},
                      ArgumentCase{"BothKeys", {{"draft_id", "draft_00000000000000000000000000000000"}, {"slug", "demo"}}},
                      ArgumentCase{"AnEmptyDraftIdBesideASlug", {{"draft_id", ""}, {"slug", "demo-game"}}},
                      ArgumentCase{"ASlugOfSpaces", {{"slug", "   "}}},
                      ArgumentCase{"ADraftIdOfIdeographicSpace", {{"draft_id", "\u3000"}}},
                      ArgumentCase{"BothNull", {{"draft_id", nullptr}, {"slug", nullptr}}},
                      ArgumentCase{"AThirdKey", {{"draft_id", "draft_00000000000000000000000000000000"}, {"force", true}}},
                      ArgumentCase{"ACamelCaseKey", {{"draftId", "draft_00000000000000000000000000000000"}}},
                      ArgumentCase{"ASlugAsNumber", {{"slug", 7}}}),
    [](const ::testing::TestParamInfo<ArgumentCase>& info) { return info.param.label; });

TEST(PublishArgs, HandsTheGivenTextOnUntrimmedAndTakesNullAsAbsent) {
  auto spaced = agent::read_publish_args({{"slug", "  demo-game "}});
  ASSERT_TRUE(spaced) << spaced.error().debug();
  EXPECT_EQ(*spaced, (agent::PublishArgs{std::nullopt, "  demo-game "}));
  auto slug_only = agent::read_publish_args({{"draft_id", nullptr}, {"slug", "abc"}});
  ASSERT_TRUE(slug_only) << slug_only.error().debug();
  EXPECT_EQ(*slug_only, (agent::PublishArgs{std::nullopt, "abc"}));
  auto draft = agent::read_publish_args({{"draft_id", "draft_1"}});
  ASSERT_TRUE(draft) << draft.error().debug();
  EXPECT_EQ(*draft, (agent::PublishArgs{"draft_1", std::nullopt}));
}

}  // namespace
}  // namespace vlm::app::testing
