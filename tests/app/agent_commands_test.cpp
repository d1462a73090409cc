// The conversation and turn commands through the dispatcher over a real start-up: argument
// reading, the workspace argument conversion, replay bounds and the answers.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "dispatcher_fixture.hpp"

namespace vlm::app {
namespace {

using nlohmann::json;
using testing::Answer;
using testing::Answers;

class AgentCommands : public testing::DispatcherTest {
 protected:
  // Takes JSON arguments and hands the dispatcher their text. The base class must be named: an
  // unqualified call would find this overload again, turn the string into a JSON value and recurse
  // without end.
  Answer call(const std::string& command, const json& args) { return DispatcherTest::call(command, args.dump()); }
  std::string new_conversation() {
    // The checks here are EXPECT because ASSERT needs a function that returns void.
    const Answer created = call("create_conversation", {{"title", ""}});
    EXPECT_TRUE(created.ok) << created.json;
    return json::parse(created.json)["id"];
  }
  // The message of an error object answer.
  static std::string error_message(const Answer& answer) {
    EXPECT_FALSE(answer.ok);
    const auto value = json::parse(answer.json);
    // An error may be an object with a message or a bare string. An object without a message
    // yields "", so a search for expected text then fails the test instead of throwing.
    return value.is_object() ? value.value("message", "") : value.get<std::string>();
  }
};

TEST_F(AgentCommands, CreateAnswersTheNewConversation) {
  const Answer created = call("create_conversation", {{"title", ""}});
  ASSERT_TRUE(created.ok) << created.json;
  const auto conversation = json::parse(created.json);
  // regex_match must cover the whole id: the prefix and exactly 32 lower-case hex digits.
  EXPECT_TRUE(std::regex_match(conversation["id"].get<std::string>(), std::regex("conv_[0-9a-f]{32}")));
  EXPECT_EQ(conversation["title"], "新对话");
  EXPECT_EQ(conversation["auto_title_pending"], true);
  // The status is left out of the answer to creation but is part of each list entry, as the last
  // check of this test shows.
  EXPECT_FALSE(conversation.contains("agent_status"));

  const Answer loaded = call("get_conversation", {{"id", conversation["id"]}});
  ASSERT_TRUE(loaded.ok) << loaded.json;
  EXPECT_EQ(json::parse(loaded.json)["messages"], json::array());
  const Answer listed = call("list_conversations", {{"archived", false}});
  ASSERT_TRUE(listed.ok) << listed.json;
  EXPECT_EQ(json::parse(listed.json)[0]["agent_status"]["event_seq"], 0);
}

TEST_F(AgentCommands, ArgumentsAreReadStrictly) {
  EXPECT_NE(error_message(call("create_conversation", json::object())).find("missing required key title"),
            std::string::npos);
  EXPECT_NE(error_message(call("list_conversations", json::object())).find("missing required key archived"),
            std::string::npos);
  // The title is valid here, so the unknown extra key alone causes the error.
  EXPECT_NE(
      error_message(call("create_conversation", {{"title", "x"}, {"workspaceGameIds", "g1"}})).find("workspaceGameIds"),
      std::string::npos);
  // A negative limit already fails while the arguments are read, and the message names the key.
  // Limits of 0 and 2001 get past that step and meet the operation's own range check, tested next.
  EXPECT_NE(error_message(call("replay_agent_events", {{"conversationId", "c"}, {"after", 0}, {"limit", -1}})).find("limit"),
            std::string::npos);
}

TEST_F(AgentCommands, ReplayBoundsAreAnErrorOfTheOperation) {
  const auto id = new_conversation();
  // Each pair breaks one bound: after below 0, limit below 1, limit above 2000. The call after the
  // loop shows that 2000 itself is accepted and that a new conversation replays as an empty array.
  for (const auto& [after, limit] : {std::pair{-1, 10}, std::pair{0, 0}, std::pair{0, 2001}}) {
    EXPECT_NE(error_message(call("replay_agent_events", {{"conversationId", id}, {"after", after}, {"limit", limit}}))
                  .find("事件重放参数无效"),
              std::string::npos);
  }
  const Answer page = call("replay_agent_events", {{"conversationId", id}, {"after", 0}, {"limit", 2000}});
  ASSERT_TRUE(page.ok) << page.json;
  EXPECT_EQ(page.json, "[]");
}

TEST_F(AgentCommands, WorkspaceArgumentMustBeNullOrAnArrayOfIds) {
  const auto id = new_conversation();
  // The bad values are a bare string, an array whose element is not a string, and an object.
  for (const json& bad : {json("g1"), json::array({1}), json::object()}) {
    EXPECT_NE(error_message(call("set_conversation_workspace", {{"id", id}, {"gameIds", bad}}))
                  .find("工作区游戏必须是游戏 ID 数组或 null"),
              std::string::npos)
        << bad;
  }
  // Leaving the key out is an error, although an explicit null is a valid value.
  EXPECT_NE(error_message(call("set_conversation_workspace", {{"id", id}})).find("missing required key gameIds"),
            std::string::npos);
  // An empty array and null are different settings, and each must come back as it was sent, not
  // folded into the other.
  const Answer empty = call("set_conversation_workspace", {{"id", id}, {"gameIds", json::array()}});
  ASSERT_TRUE(empty.ok) << empty.json;
  EXPECT_EQ(json::parse(empty.json)["workspace_game_ids"], json::array());
  const Answer none = call("set_conversation_workspace", {{"id", id}, {"gameIds", nullptr}});
  ASSERT_TRUE(none.ok) << none.json;
  EXPECT_EQ(json::parse(none.json)["workspace_game_ids"], nullptr);
}

TEST_F(AgentCommands, ChangesAnswerNull) {
  const auto id = new_conversation();
  // The order matters, since every command uses the same conversation: deletion comes last, and
  // archiving is undone before it. The permission mode may be omitted, unlike the workspace key
  // above.
  for (const auto& [command, args] :
       std::vector<std::pair<std::string, json>>{{"rename_conversation", {{"id", id}, {"title", "新名字"}}},
                                                 {"set_conversation_pinned", {{"id", id}, {"pinned", true}}},
                                                 {"archive_conversation", {{"id", id}, {"archived", true}}},
                                                 {"archive_conversation", {{"id", id}, {"archived", false}}},
                                                 {"set_conversation_permission", {{"id", id}, {"mode", "full_trust"}}},
                                                 {"set_conversation_permission", {{"id", id}}},
                                                 {"delete_conversation", {{"id", id}}}}) {
    const Answer answer = call(command, args);
    EXPECT_TRUE(answer.ok) << command << ": " << answer.json;
    EXPECT_EQ(answer.json, "null") << command;
  }
  // The conversation was unarchived before the deletion, so it would still be listed here had the
  // deletion not taken effect.
  EXPECT_EQ(json::parse(call("list_conversations", {{"archived", false}}).json), json::array());
}

TEST_F(AgentCommands, CancellingAndAnsweringNeedSomethingToCancelOrAnswer) {
  const auto id = new_conversation();
  EXPECT_NE(error_message(call("cancel_turn", {{"conversationId", id}, {"turnId", "turn_x"}})).find("无正在运行的任务"),
            std::string::npos);
  // The response is well formed, so the call gets as far as looking up the approval and fails
  // there.
  EXPECT_NE(error_message(call("respond_approval",
                               {{"conversationId", id}, {"approvalId", "approval_x"}, {"response", {{"approved", true}}}}))
                .find("审批不存在、已处理或已过期"),
            std::string::npos);
  // This approval id is just as unknown, yet the error concerns the empty array: the response is
  // decoded before the approval is looked up.
  EXPECT_NE(
      error_message(call("respond_approval", {{"conversationId", id}, {"approvalId", "a"}, {"response", json::array()}}))
          .find("invalid length 0"),
      std::string::npos);
}

}  // namespace
}  // namespace vlm::app
