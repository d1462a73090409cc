/*
 * Checks the conversation list: its order, its split by the archived flag, and the status attached
 * to each entry. That status is put together from the turns, approvals and events of a
 * conversation, so the tests fill these tables directly and list again after each change.
 */
#include <gtest/gtest.h>

#include "agent/history/history_list.hpp"
#include "agent_fixture.hpp"
#include "core/json/record.hpp"

namespace vlm::agent::testing {
namespace {

class HistoryList : public AgentDb {
 protected:
  // Throws on an error because the ASSERT macros need a function returning void; GoogleTest
  // reports the exception as a failure of the test.
  std::vector<std::string> ids(bool archived) {
    std::vector<std::string> out;
    auto listed = history::list_conversation_entries(db_, archived);
    if (!listed) throw std::runtime_error(listed.error().display());
    for (const auto& c : *listed) out.push_back(c.id);
    return out;
  }
};

TEST_F(HistoryList, OrdersPinnedThenRecentThenNewest) {
  const auto old_pinned = new_conversation();
  const auto a = new_conversation();
  const auto b = new_conversation();
  const auto archived = new_conversation();
  // The pinned conversation gets the oldest time, so it can lead the list only through its pin.
  exec("UPDATE conversations SET updated_at='2020-01-01T00:00:00.000Z',pinned=1 WHERE id=?1", {old_pinned});
  // a and b share one time, which leaves the tie to creation order: b was made later and comes
  // first.
  exec("UPDATE conversations SET updated_at='2030-01-01T00:00:00.000Z' WHERE id IN (?1,?2)", {a, b});
  ASSERT_TRUE(set_conversation_archived_flag(db_, archived, true));
  EXPECT_EQ(ids(false), (std::vector<std::string>{old_pinned, b, a}));
  EXPECT_EQ(ids(true), std::vector<std::string>{archived});
}

TEST_F(HistoryList, AConversationWithoutTurnsHasAnEmptyStatus) {
  new_conversation();
  const auto listed = history::list_conversation_entries(db_, false);
  ASSERT_TRUE(listed);
  // Without turns the status is still a full object with nulls and event_seq 0, so a reader need
  // not handle an absent one.
  EXPECT_NE(
      json::write((*listed)[0]).find(R"("agent_status":{"turn_id":null,"turn_status":null,"event_seq":0,"pending":null})"),
      std::string::npos);
}

TEST_F(HistoryList, ARunningTurnShowsTheLatestQuestionOrApprovalItWaitsFor) {
  const auto id = new_conversation();
  exec("INSERT INTO agent_turns (id,conversation_id,status,created_at) VALUES ('turn_old',?1,'done','t')", {id});
  exec("INSERT INTO agent_turns (id,conversation_id,status,created_at) VALUES ('turn_new',?1,'running','t')", {id});
  // The approval row names no turn; the approval-request event ties the two together. Leaving out
  // the event would leave the approval without a turn. Returns the event's sequence number.
  auto add_approval = [&](const std::string& approval, const std::string& title, const std::string& turn) {
    exec("INSERT INTO approvals (id,conversation_id,kind,title,status,created_at) VALUES (?1,?2,'tool',?3,'pending','t')",
         {approval, id, title});
    return record_agent_event(emitter_, turn, id, std::nullopt, "approval-request", {{"approvalId", approval}})->seq;
  };
  // Still pending, but it belongs to the finished turn and must not be shown for the running one.
  add_approval("ap_old_turn", "install_mod", "turn_old");
  add_approval("ap_tool", "install_mod", "turn_new");
  const auto last = add_approval("ap_question", "ask_user", "turn_new");
  auto listed = history::list_conversation_entries(db_, false);
  ASSERT_TRUE(listed) << listed.error().display();
  const auto& status = *(*listed)[0].agent_status;
  EXPECT_EQ(status.turn_id, "turn_new");
  // event_seq is the number of the newest event, here that of the last approval request.
  EXPECT_EQ(status.event_seq, last);
  ASSERT_TRUE(status.pending);
  EXPECT_EQ(status.pending->approval_id, "ap_question");
  // The title ask_user marks a question and gives waiting-answer; install_mod gives
  // waiting-approval.
  EXPECT_EQ(status.pending->status, "waiting-answer");

  // Once the question is settled, the older approval of the same turn comes back into view.
  exec("UPDATE approvals SET status='approved' WHERE id='ap_question'");
  auto relisted = history::list_conversation_entries(db_, false);
  ASSERT_TRUE(relisted);
  ASSERT_TRUE((*relisted)[0].agent_status->pending);
  EXPECT_EQ((*relisted)[0].agent_status->pending->status, "waiting-approval");
  // ap_tool is still pending in its table, yet nothing is shown, because no turn is running that
  // could wait for it.
  exec("UPDATE agent_turns SET status='done'");
  auto finished = history::list_conversation_entries(db_, false);
  ASSERT_TRUE(finished);
  EXPECT_FALSE((*finished)[0].agent_status->pending);
}

TEST_F(HistoryList, ADamagedWorkspaceFailsTheWholeList) {
  new_conversation();
  const auto bad = new_conversation();
  // [1] is valid JSON but holds a number where an id string belongs. The undamaged conversation is
  // not returned either.
  exec("UPDATE conversations SET workspace_game_ids_json='[1]' WHERE id=?1", {bad});
  auto listed = history::list_conversation_entries(db_, false);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().kind(), ErrorKind::Db);
}

}  // namespace
}  // namespace vlm::agent::testing
