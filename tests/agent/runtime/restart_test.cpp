/*
 * Checks how a conversation is cut back so that a message can be retried or edited. Each test
 * calls prepare_message_restart inside a transaction and then compares the returned anchor and
 * event boundary with what is left in the messages, events and conversation tables. The anchor is
 * the question to answer again; the boundary is the last event number that stays.
 */
#include <gtest/gtest.h>

#include "agent/store/restart.hpp"
#include "agent_fixture.hpp"

namespace vlm::agent::testing {
namespace {

class MessageRestarts : public AgentDb {
 protected:
  // Three questions, each answered by its own turn whose events link to the reply.
  void SetUp() override {
    conversation_ = new_conversation();
    for (int i = 0; i < 3; ++i) {
      const auto turn = "turn_" + std::to_string(i);
      questions_.push_back(add_message(conversation_, NewChatMessage{.role = "user", .content = "q" + std::to_string(i)}));
      // Each turn has three kinds of event: turn-start linked to the question, delta linked to the
      // reply, and done linked to nothing. A cut that looked only at links to deleted messages
      // would leave some behind.
      record_agent_event(emitter_, turn, conversation_, questions_.back(), "turn-start", {});
      replies_.push_back(
          add_message(conversation_, NewChatMessage{.role = "assistant", .content = "a" + std::to_string(i)}));
      record_agent_event(emitter_, turn, conversation_, replies_.back(), "delta", {});
      last_seq_.push_back(record_agent_event(emitter_, turn, conversation_, std::nullopt, "done", {})->seq);
    }
  }

  // Without an edit this is a retry; with one, the message is rewritten.
  Result<MessageRestart> restart(const std::string& message, std::optional<MessageEdit> edit) {
    return db_.transaction(
        [&](db::Connection& conn) { return prepare_message_restart(conn, conversation_, message, edit); });
  }

  std::string conversation_;
  std::vector<std::string> questions_, replies_;
  // The number of each turn's done event, which is the expected boundary when the following turn
  // is cut.
  std::vector<std::int64_t> last_seq_;
};

TEST_F(MessageRestarts, RetryingTheLastReplyKeepsItsQuestionAndCutsItsTurn) {
  auto cut = restart(replies_[2], std::nullopt);
  ASSERT_TRUE(cut) << cut.error().display();
  EXPECT_EQ(cut->anchor_message_id, questions_[2]);
  // The question stays but its turn-start event goes, so the boundary is the end of the turn
  // before: last_seq_[1].
  EXPECT_EQ(cut->event_boundary, last_seq_[1]);
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 5);
  // The stored message_count has to follow the deletion, from 6 to 5.
  EXPECT_EQ(count("SELECT message_count FROM conversations"), 5);
  EXPECT_EQ(count("SELECT MAX(seq) FROM agent_events"), last_seq_[1]);
}

TEST_F(MessageRestarts, EditingTheSecondQuestionRewritesItAndDropsWhatFollowed) {
  // This row points at the third reply, which the edit deletes. The tool call itself survives with
  // its message link cleared.
  exec("INSERT INTO tool_calls (id,conversation_id,message_id,name,started_at) VALUES ('t1',?1,?2,'f','t')",
       {conversation_, replies_[2]});
  exec("UPDATE conversations SET task_summary='s',context_summary_through_message_id=?1", {questions_[0]});
  auto cut = restart(questions_[1], MessageEdit{"new text", std::nullopt});
  ASSERT_TRUE(cut) << cut.error().display();
  EXPECT_EQ(cut->anchor_message_id, questions_[1]);
  EXPECT_EQ(cut->event_boundary, last_seq_[0]);
  EXPECT_EQ(text("SELECT content FROM messages WHERE id=?1", {questions_[1]}), "new text");
  // The edited kind still counts as typed text when user text is excerpted for language evidence.
  EXPECT_EQ(text("SELECT origin_json FROM messages WHERE id=?1", {questions_[1]}), R"({"kind":"edited"})");
  // Of the six messages, the first question, its reply and the edited question remain.
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 3);
  EXPECT_EQ(text("SELECT task_summary FROM conversations"), "<null>");  // dropped even before the anchor
  EXPECT_EQ(text("SELECT message_id FROM tool_calls"), "<null>");
}

// In an edit, std::nullopt leaves the attachments as they are, while an empty vector removes them
// and stores NULL, not an empty JSON array.
TEST_F(MessageRestarts, EditsKeepOrReplaceAttachments) {
  const auto id = new_conversation();
  const auto q = add_message(id,
                             NewChatMessage{.role = "user", .content = "x", .attachments = {DocumentAttachment{"a", "b"}}});
  ASSERT_TRUE(db_.transaction([&](db::Connection& c) {
    return prepare_message_restart(c, id, q, MessageEdit{"y", std::nullopt});
  }));
  EXPECT_NE(text("SELECT attachments_json FROM messages WHERE id=?1", {q}), "<null>");
  ASSERT_TRUE(db_.transaction([&](db::Connection& c) {
    return prepare_message_restart(c, id, q, MessageEdit{"y", std::vector<Attachment>{}});
  }));
  EXPECT_EQ(text("SELECT attachments_json FROM messages WHERE id=?1", {q}), "<null>");
}

TEST_F(MessageRestarts, RefusesWhatCannotBeRestarted) {
  auto edit_reply = restart(replies_[0], MessageEdit{"x", std::nullopt});
  ASSERT_FALSE(edit_reply);
  EXPECT_EQ(edit_reply.error().text(), "只能编辑用户消息或重试回复");
  auto blank = restart(questions_[0], MessageEdit{"  ", std::nullopt});
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().text(), "消息为空");
  auto missing = restart("msg_missing", std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "消息");
  // None of the refused calls deleted anything; all six messages are still there.
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 6);

  // A reply with no user message before it has no question to go back to, so the retry fails
  // instead of picking another anchor.
  const auto lonely = new_conversation();
  const auto reply = add_message(lonely, NewChatMessage{.role = "assistant", .content = "hi"});
  auto no_question = db_.transaction(
      [&](db::Connection& c) { return prepare_message_restart(c, lonely, reply, std::nullopt); });
  ASSERT_FALSE(no_question);
  EXPECT_EQ(no_question.error().text(), "原始提问");
}

TEST_F(MessageRestarts, UnlinkedEventsOfCutTurnsGoToo) {
  // A fourth question whose turn recorded only unlinked events.
  const auto q = add_message(conversation_, NewChatMessage{.role = "user", .content = "q3"});
  record_agent_event(emitter_, "turn_3", conversation_, std::nullopt, "done", {});
  // A question can be retried directly, not just through its reply. The turn's only event has no
  // message link, so it must be found by its turn or its position after the boundary.
  auto cut = restart(q, std::nullopt);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->event_boundary, last_seq_[2]);
  EXPECT_EQ(count("SELECT COUNT(*) FROM agent_events WHERE turn_id='turn_3'"), 0);
}

}  // namespace
}  // namespace vlm::agent::testing
