/*
 * Checks which game a tool call may act on. resolve_target_game_id decides from a workspace list
 * and an optional named id, and resolve_tool_target_game applies that kind of choice to a caller,
 * using the conversation's workspace for an agent. Throughout, no list means no restriction, while
 * an empty list allows nothing.
 */
#include <gtest/gtest.h>

#include "agent/workspace/game_scope.hpp"
#include "agent_fixture.hpp"

namespace vlm::agent::testing {
namespace {

using Ids = std::optional<std::vector<std::string>>;

struct TargetCase {
  std::string label;
  Ids workspace;
  std::optional<std::string> named;
  std::optional<std::string> target;  // none: refused
};

class TargetGame : public ::testing::TestWithParam<TargetCase> {};

TEST_P(TargetGame, IsTheNamedOrTheOnlyWorkspaceGame) {
  const auto& c = GetParam();
  auto target = resolve_target_game_id(c.workspace, c.named);
  if (c.target) {
    ASSERT_TRUE(target) << target.error().display();
    EXPECT_EQ(*target, *c.target);
  } else {
    // The dereference runs only if the assertion fails, which is when target holds a value.
    ASSERT_FALSE(target) << *target;
    EXPECT_EQ(target.error(), AppError::invalid("请明确提供当前工作区中的目标游戏 ID"));
  }
}

// A named id must match exactly, so " g1" is refused. Without a name, the game is inferred only
// from a workspace of exactly one. The empty workspace is spelled out as an empty vector because
// Ids{} would mean no workspace at all.
INSTANTIATE_TEST_SUITE_P(
    Cases, TargetGame,
    ::testing::Values(TargetCase{"NamedWithoutWorkspace", std::nullopt, "g9", "g9"},
                      TargetCase{"NamedInWorkspace", Ids{{"g1", "g2"}}, "g2", "g2"},
                      TargetCase{"NamedOutsideWorkspace", Ids{{"g1"}}, "g2", std::nullopt},
                      TargetCase{"NamedWithSpacesIsNotTrimmed", Ids{{"g1"}}, " g1", std::nullopt},
                      TargetCase{"NamedInEmptyWorkspace", Ids{std::vector<std::string>{}}, "g1", std::nullopt},
                      TargetCase{"UnnamedSingleGame", Ids{{"g1"}}, std::nullopt, "g1"},
                      TargetCase{"UnnamedTwoGames", Ids{{"g1", "g2"}}, std::nullopt, std::nullopt},
                      TargetCase{"UnnamedEmptyWorkspace", Ids{std::vector<std::string>{}}, std::nullopt, std::nullopt},
                      TargetCase{"UnnamedWithoutWorkspace", std::nullopt, std::nullopt, std::nullopt}),
    [](const ::testing::TestParamInfo<TargetCase>& info) { return info.param.label; });

TEST(ContainsText, NoListHoldsEverythingAndAnEmptyListNothing) {
  EXPECT_TRUE(contains_text(std::nullopt, "anything"));
  EXPECT_FALSE(contains_text(std::vector<std::string>{}, "anything"));
  EXPECT_TRUE(contains_text(std::vector<std::string>{"a", "b"}, "b"));
  EXPECT_FALSE(contains_text(std::vector<std::string>{"a", "b"}, "B"));
}

class ToolGameScope : public AgentDb {};

TEST_F(ToolGameScope, FollowsTheSessionOfTheCall) {
  add_game("g1");
  add_game("g2");
  const auto conversation = insert_conversation(db_, NewConversation{.title = "x", .game_id = "g1"});
  ASSERT_TRUE(conversation);
  const ToolContext agent{.caller = ToolCaller::Agent, .caller_id = conversation->id};
  // The conversation has g1 alone, so an unnamed call gets g1. Naming g2 is refused although that
  // game exists.
  EXPECT_EQ(resolve_tool_target_game(db_, agent, std::nullopt).value_or(""), "g1");
  EXPECT_EQ(resolve_tool_target_game(db_, agent, "g2").error(), AppError::invalid("请明确提供当前工作区中的目标游戏 ID"));

  const ToolContext mcp{.caller = ToolCaller::Mcp, .caller_id = "connection"};
  // An MCP caller has no workspace here: any named id is passed through, even one with no game
  // row, and an unnamed call has nothing to fall back on.
  EXPECT_EQ(resolve_tool_target_game(db_, mcp, "anything").value_or(""), "anything");
  EXPECT_FALSE(resolve_tool_target_game(db_, mcp, std::nullopt));

  const ToolContext desktop{.caller = ToolCaller::Desktop};
  // A desktop call is denied outright, even for an existing game.
  EXPECT_EQ(resolve_tool_target_game(db_, desktop, "g1").error(), AppError::denied("游戏库工具需要 Agent 或 MCP 会话"));

  // The game exists but the conversation does not, so no workspace can be read and the call is
  // refused.
  const ToolContext gone{.caller = ToolCaller::Agent, .caller_id = "conv_missing"};
  EXPECT_FALSE(resolve_tool_target_game(db_, gone, "g1"));
}

}  // namespace
}  // namespace vlm::agent::testing
