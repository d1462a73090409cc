/*
 * Runs agent turns against the fixture's database, with a scripted lambda in place of the turn
 * loop, and compares the stored rows and recorded events with what is expected. A typical test
 * builds a runtime, has begin_agent_turn admit a turn, and calls wait_idle before reading the
 * final state, because the loop can still be running when the start call returns. Lambdas that
 * wait on a flag or on the stop request hold a turn open, so a second start, a cancel or a delete
 * meets a running turn whatever the timing.
 */
#include <gtest/gtest.h>

#include <regex>
#include <stdexcept>
#include <thread>

#include "agent/runtime/runtime.hpp"
#include "agent/runtime/turn_start.hpp"
#include "agent_fixture.hpp"

namespace vlm::agent::testing {
namespace {

using namespace std::chrono_literals;

class Runtime : public AgentDb {
 protected:
  // The empty default loop is for tests that start no turn. A failure is thrown because gtest's
  // ASSERT macros work only in functions returning void; the exception still fails the test and
  // carries the displayed error.
  AgentRuntime make_runtime(TurnLoop loop = {}) {
    auto runtime = create_agent_runtime(RuntimeInputs{db_, nullptr, recorded_.sink(), std::move(loop)});
    if (!runtime) throw std::runtime_error(runtime.error().display());
    return std::move(*runtime);
  }

  // Waits until the conversation has no running turn and every started turn's "done" arrived
  // (it is handed over just after the conversation is released).
  void wait_idle(const AgentRuntime& runtime, const std::string& conversation) {
    // 6000 polls with a 5 ms sleep give a turn at least 30 seconds before the test fails.
    for (int i = 0; i < 6000; ++i) {
      const auto kinds = recorded_.kinds();
      // The counts cover all conversations, so a turn still open in another one prolongs the wait
      // too. If no turn was ever started this is 0 >= 0, and only the map decides.
      const bool all_done = std::ranges::count(kinds, std::string("done")) >=
                            std::ranges::count(kinds, std::string("turn-start"));
      {
        // The map is shared with the running turns, hence the mutex. The scope ends before the
        // sleep, so a turn that is ending can take the lock between two polls.
        std::lock_guard lock(runtime.running_turns->mutex);
        if (all_done && !runtime.running_turns->by_conversation.contains(conversation)) return;
      }
      std::this_thread::sleep_for(5ms);
    }
    // FAIL returns from this helper only; the calling test still runs its remaining checks.
    FAIL() << "turn did not end";
  }

  TurnRequest request(const std::string& conversation, std::string content = "hello") {
    return TurnRequest{.conversation_id = conversation, .content = std::move(content)};
  }
};

// Four approvals are closed but only three events arrive: ap1, ap2 and the "done" of conversation
// a, which had the running turn. ap3 belongs to b, which had no open turn, and ap4 to no
// conversation, so both are cancelled without an event.
TEST_F(Runtime, StartUpClosesWhatTheLastRunLeftOpenAndTellsItsConversations) {
  // Settings hold JSON, so the inner double quotes are part of the value. The locale decides the
  // language of the reason checked at the end.
  exec("INSERT OR REPLACE INTO settings (key,value) VALUES ('app_locale','\"en\"')");
  const auto a = new_conversation();
  const auto b = new_conversation();
  exec("INSERT INTO agent_turns (id,conversation_id,status,created_at) VALUES ('turn_a',?1,'running','t')", {a});
  for (const char* id : {"ap1", "ap2"}) {
    exec("INSERT INTO approvals (id,conversation_id,kind,title,status,created_at) VALUES (?1,?2,'tool','t','pending','t')",
         {std::string(id), a});
  }
  exec("INSERT INTO approvals (id,conversation_id,kind,title,status,created_at) VALUES ('ap3',?1,'tool','t','pending','t')",
       {b});
  exec(
      "INSERT INTO approvals (id,conversation_id,kind,title,status,created_at) VALUES ('ap4',NULL,'tool','t','pending','t')");
  exec("INSERT INTO tool_calls (id,conversation_id,name,status,started_at) VALUES ('c1',?1,'f','running','t')", {b});

  // The clean-up happens inside the creation of the runtime, so the rows must be in place before
  // this call and the returned runtime is not needed.
  make_runtime();
  EXPECT_EQ(count("SELECT COUNT(*) FROM approvals WHERE status='cancelled' AND resolved_at IS NOT NULL"), 4);
  EXPECT_EQ(text("SELECT status FROM agent_turns"), "interrupted");
  EXPECT_EQ(text("SELECT status||'|'||error FROM tool_calls"),
            "interrupted|process restarted; inspect transaction state before retry");
  const auto events = recorded_.events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].payload, nlohmann::json({{"approvalId", "ap1"}, {"status", "cancelled"}}));
  EXPECT_EQ(events[1].payload["approvalId"], "ap2");
  // Compares a fragment, so the event's other fields need no fixed values. The keys appear in
  // alphabetical order, as nlohmann::json objects keep them.
  EXPECT_EQ(
      agent_event_json(events[2]).find(
          R"("kind":"done","payload":{"reason":"The app restarted. Check the file transaction recovery results before continuing.","status":"interrupted"})") !=
          std::string::npos,
      true);
}

TEST_F(Runtime, ATurnIsAdmittedOnceAndEndsDone) {
  // Declared before the runtime because the loop keeps a reference to it. It is atomic since the
  // test sets it while the loop polls it from another thread.
  std::atomic<bool> release{false};
  auto runtime = make_runtime([&](const AgentRuntime&, const TurnInputs& inputs, std::string&) -> Status {
    while (!release && !inputs.cancel.stop_requested()) std::this_thread::sleep_for(1ms);
    return {};
  });
  const auto id = new_conversation();
  auto turn = begin_agent_turn(runtime, request(id), std::nullopt, UserOrigin{});
  ASSERT_TRUE(turn) << turn.error().display();
  // An id is 32 hex digits after the prefix: 12, then a fixed 4, then 19. The 4 stands where a
  // version 4 UUID written without hyphens has its version digit.
  EXPECT_TRUE(std::regex_match(*turn, std::regex("turn_[0-9a-f]{12}4[0-9a-f]{19}")));
  // The first loop is still waiting for release, so this start is certain to meet a running turn.
  auto second = begin_agent_turn(runtime, request(id), std::nullopt, UserOrigin{});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "此会话已有正在运行的任务");
  // Read while the loop is held, without wait_idle: the message and the "turn-start" event must
  // both exist by the time begin_agent_turn returns.
  EXPECT_EQ(text("SELECT origin_json FROM messages"), R"({"kind":"user"})");
  EXPECT_EQ(recorded_.events()[0].payload, nlohmann::json({{"permissionMode", "request_approval"}}));

  release = true;
  wait_idle(runtime, id);
  EXPECT_EQ(text("SELECT status FROM agent_turns"), "done");
  EXPECT_EQ(text("SELECT error FROM agent_turns"), "<null>");
  EXPECT_EQ(recorded_.kinds(), (std::vector<std::string>{"turn-start", "done"}));
  // The whole payload is compared, so a normal end must not carry a reason, unlike a cancelled
  // one.
  EXPECT_EQ(recorded_.events().back().payload, nlohmann::json({{"status", "done"}}));
  // The ended turn no longer blocks the conversation. The flag stays true, so this loop returns at
  // once.
  EXPECT_TRUE(begin_agent_turn(runtime, request(id, "again"), std::nullopt, UserOrigin{}));
}

TEST_F(Runtime, CancellingEndsTheTurnWithTheLocaleLabel) {
  exec("INSERT OR REPLACE INTO settings (key,value) VALUES ('app_locale','\"zh-CN\"')");
  // This loop has no other way to finish, so the turn can end only if the stop request reaches
  // inputs.cancel.
  auto runtime = make_runtime([](const AgentRuntime&, const TurnInputs& inputs, std::string&) -> Status {
    while (!inputs.cancel.stop_requested()) std::this_thread::sleep_for(1ms);
    return fail(AppError::cancelled());
  });
  const auto id = new_conversation();
  auto turn = begin_agent_turn(runtime, request(id), std::nullopt, UserOrigin{});
  ASSERT_TRUE(turn);
  // A mismatched turn id is refused and leaves the turn running, which the successful cancel on
  // the next line proves.
  EXPECT_EQ(cancel_agent_turn(runtime, id, "turn_other").error().text(), "任务 ID 不匹配");
  ASSERT_TRUE(cancel_agent_turn(runtime, id, *turn));
  // Cancelling only requests the stop; the status is final once the loop has noticed it and
  // returned.
  wait_idle(runtime, id);
  EXPECT_EQ(text("SELECT status FROM agent_turns"), "cancelled");
  EXPECT_EQ(recorded_.events().back().payload, nlohmann::json({{"reason", "已取消"}, {"status", "cancelled"}}));
  // With nothing running, even the right id gets a different error from the mismatch above.
  EXPECT_EQ(cancel_agent_turn(runtime, id, *turn).error().text(), "无正在运行的任务");
}

TEST_F(Runtime, AFailedTurnStoresItsErrorAndRecordsIt) {
  auto runtime = make_runtime([](const AgentRuntime&, const TurnInputs&, std::string& last) -> Status {
    // The loop reports its latest message through this out parameter, and the runtime puts the id
    // on the "error" event. It must be set before the failure is returned.
    last = "msg_reply";
    return fail(AppError::other("model unreachable"));
  });
  const auto id = new_conversation();
  ASSERT_TRUE(begin_agent_turn(runtime, request(id), std::nullopt, UserOrigin{}));
  wait_idle(runtime, id);
  EXPECT_EQ(text("SELECT status||'|'||error FROM agent_turns"), "error|model unreachable");
  const auto events = recorded_.events();
  ASSERT_EQ(recorded_.kinds(), (std::vector<std::string>{"turn-start", "error", "done"}));
  EXPECT_EQ(events[1].payload, nlohmann::json({{"message", "model unreachable"}}));
  EXPECT_EQ(events[1].message_id, "msg_reply");
}

// A loop that throws (a library's exception the loop did not foresee) ends its turn with the
// error, not the process; the conversation takes the next turn.
TEST_F(Runtime, ALoopThatThrowsEndsItsTurnWithTheErrorAndTheConversationGoesOn) {
  // Counts loop runs: the first sees 0 and throws, the second sees 1 and returns normally.
  std::atomic<int> turns{0};
  auto runtime = make_runtime([&](const AgentRuntime&, const TurnInputs&, std::string&) -> Status {
    if (turns++ == 0) throw std::out_of_range("reply index");
    return {};
  });
  const auto id = new_conversation();
  ASSERT_TRUE(begin_agent_turn(runtime, request(id), std::nullopt, UserOrigin{}));
  wait_idle(runtime, id);
  EXPECT_EQ(text("SELECT status||'|'||error FROM agent_turns"), "error|agent turn loop failed: reply index");
  EXPECT_EQ(recorded_.kinds(), (std::vector<std::string>{"turn-start", "error", "done"}));
  EXPECT_EQ(recorded_.events()[1].payload, nlohmann::json({{"message", "agent turn loop failed: reply index"}}));

  ASSERT_TRUE(begin_agent_turn(runtime, request(id, "again"), std::nullopt, UserOrigin{}));
  wait_idle(runtime, id);
  // One, not two: the later success leaves the first turn's error status as it was.
  EXPECT_EQ(count("SELECT COUNT(*) FROM agent_turns WHERE status='done'"), 1);
}

// The final status update can fail (a locked or full database); the runtime keeps the status and
// the next start of the conversation writes it instead of refusing the conversation for good.
TEST_F(Runtime, AFinalStatusThatCouldNotBeStoredIsWrittenByTheNextStart) {
  auto runtime = make_runtime([](const AgentRuntime&, const TurnInputs&, std::string&) -> Status { return {}; });
  const auto id = new_conversation();
  // The trigger fires on updates of status but not on inserts, so the turn can still be admitted.
  // ABORT undoes the update, which leaves the row at "running". A TEMP trigger belongs to the
  // connection that created it.
  exec(
      "CREATE TEMP TRIGGER refuse_turn_end BEFORE UPDATE OF status ON agent_turns BEGIN SELECT RAISE(ABORT,'disk full'); END");
  ASSERT_TRUE(begin_agent_turn(runtime, request(id), std::nullopt, UserOrigin{}));
  wait_idle(runtime, id);
  // wait_idle has returned, so the turn is over in memory and "done" was delivered although the
  // row disagrees.
  EXPECT_EQ(text("SELECT status FROM agent_turns"), "running");
  exec("DROP TRIGGER refuse_turn_end");

  auto next = begin_agent_turn(runtime, request(id, "next"), std::nullopt, UserOrigin{});
  ASSERT_TRUE(next) << next.error().display();
  wait_idle(runtime, id);
  // Two rows: the status kept from the first turn, written by the second start, and the second
  // turn's own.
  EXPECT_EQ(count("SELECT COUNT(*) FROM agent_turns WHERE status='done'"), 2);
}

// A result counts only after its call was announced. The one for "a" comes too early and "c" was
// never announced, so "a" and "b" both lack an answer. That makes 4 messages, 2 filled-in results
// and the question, 7 rows in all; "a" precedes "b" although "b" was announced first.
TEST_F(Runtime, AnnouncedToolCallsWithoutAResultAreAnsweredBeforeTheNextQuestion) {
  auto runtime = make_runtime([](const AgentRuntime&, const TurnInputs&, std::string&) -> Status { return {}; });
  const auto id = new_conversation();
  add_message(id, NewChatMessage{.role = "assistant", .tool_calls = nlohmann::json::array({wire_call("b", "f")})});
  add_message(id, NewChatMessage{.role = "tool", .content = "early", .tool_call_id = "a"});  // before "a" is announced
  add_message(id, NewChatMessage{.role = "assistant", .tool_calls = nlohmann::json::array({wire_call("a", "f")})});
  add_message(id, NewChatMessage{.role = "tool", .content = "x", .tool_call_id = "c"});
  ASSERT_TRUE(begin_agent_turn(runtime, request(id), std::nullopt, UserOrigin{}));
  wait_idle(runtime, id);
  // Called on the spot, so the database guard is released before the checks. COALESCE gives
  // messages without a call id an empty text, hence "user||hello".
  auto rows = [&] {
    auto guard = db_.lock();
    return *guard->query_all("SELECT role,COALESCE(tool_call_id,''),content FROM messages ORDER BY rowid", {},
                             [](const db::Row& r) -> Result<std::string> {
                               return *r.get<std::string>(0) + "|" + *r.get<std::string>(1) + "|" + *r.get<std::string>(2);
                             });
  }();
  ASSERT_EQ(rows.size(), 7u);
  EXPECT_EQ(rows[4], "tool|a|" + std::string(kOrphanToolResult));
  EXPECT_EQ(rows[5], "tool|b|" + std::string(kOrphanToolResult));
  EXPECT_EQ(rows[6], "user||hello");
  EXPECT_EQ(kOrphanToolResult.size(), 85u);
}

TEST_F(Runtime, StartsAreRefusedBeforeAnythingIsStored) {
  auto runtime = make_runtime([](const AgentRuntime&, const TurnInputs&, std::string&) -> Status { return {}; });
  const auto id = new_conversation();
  const auto archived = new_conversation();
  exec("UPDATE conversations SET archived=1 WHERE id=?1", {archived});
  // One model, "m", with "low" as its only reasoning level. The cases below need both an unknown
  // model and a level this model lacks.
  exec(
      "INSERT OR REPLACE INTO settings (key,value) VALUES ('models','[{\"display_name\":\"M\",\"id\":\"m\",\"reasoning_levels\":[\"low\"]}]')");
  struct Case {
    TurnRequest request;
    std::string text;
  };
  // Whitespace counts as an empty message. "m" with High fails because only "low" is enabled, and
  // Low without a model in the request fails with the same text.
  for (const auto& c : {
           Case{request(id, "  "), "消息为空"},
           Case{request(archived), "请先恢复归档会话"},
           Case{TurnRequest{.conversation_id = id, .content = "x", .model = "other"}, "所选模型未在设置中配置"},
           Case{
               TurnRequest{
                   .conversation_id = id, .content = "x", .model = "m", .reasoning_effort = settings::ReasoningEffort::High},
               "当前模型未启用所选思考等级"},
           Case{TurnRequest{.conversation_id = id, .content = "x", .reasoning_effort = settings::ReasoningEffort::Low},
                "当前模型未启用所选思考等级"},
       }) {
    auto refused = begin_agent_turn(runtime, c.request, std::nullopt, UserOrigin{});
    ASSERT_FALSE(refused) << c.text;
    EXPECT_EQ(refused.error().text(), c.text);
  }
  // Checked after all the cases, so no refusal may leave a turn, a message or an event behind.
  EXPECT_EQ(count("SELECT COUNT(*) FROM agent_turns"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 0);
  EXPECT_TRUE(recorded_.events().empty());
}

TEST_F(Runtime, ARequestModeOverridesTheStoredOneAndModRequestsKeepTheirText) {
  auto runtime = make_runtime([](const AgentRuntime&, const TurnInputs&, std::string&) -> Status { return {}; });
  const auto id = new_conversation();
  // Stored as a different mode from the request's, so the "full_trust" event shows which of the
  // two wins.
  ASSERT_TRUE(write_conversation_permission_mode(db_, id, "auto_approve"));
  auto req = request(id, "装 A");
  req.permission_mode = PermissionMode::FullTrust;
  // The origin passes no text of its own here; originalContent in the stored JSON equals the
  // request's content.
  ModRequestOrigin origin{1, "install", false, {}};
  ASSERT_TRUE(begin_agent_turn(runtime, req, std::nullopt, origin));
  wait_idle(runtime, id);
  EXPECT_EQ(recorded_.events()[0].payload, nlohmann::json({{"permissionMode", "full_trust"}}));
  EXPECT_EQ(text("SELECT origin_json FROM messages"),
            R"({"action":"install","batch":false,"kind":"mod_request","originalContent":"装 A","targets":[],"version":1})");
}

TEST_F(Runtime, ARestartCarriesTheBoundaryAndAnswersTheConversation) {
  auto runtime = make_runtime([](const AgentRuntime&, const TurnInputs&, std::string&) -> Status { return {}; });
  const auto id = new_conversation();
  ASSERT_TRUE(begin_agent_turn(runtime, request(id, "first"), std::nullopt, UserOrigin{}));
  wait_idle(runtime, id);
  const auto question = text("SELECT id FROM messages WHERE role='user'");
  add_message(id, NewChatMessage{.role = "assistant", .content = "reply"});
  // Passing the old question's id replaces the history from there: the question and its reply go,
  // and "edited" is the one message left. This call returns the conversation id, where
  // begin_agent_turn returns the turn id.
  auto answered = start_turn_blocking(runtime, request(id, "edited"), question, true);
  ASSERT_TRUE(answered) << answered.error().display();
  EXPECT_EQ(*answered, id);
  wait_idle(runtime, id);
  // Events 0 and 1 are the first turn's "turn-start" and "done", so index 2 opens the restarted
  // turn. A plain start has no historyThroughSeq.
  const auto start = recorded_.events()[2];
  EXPECT_EQ(start.kind, "turn-start");
  EXPECT_TRUE(start.payload.contains("historyThroughSeq"));
  EXPECT_EQ(start.payload["permissionMode"], "request_approval");
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 1);
  EXPECT_EQ(text("SELECT content FROM messages"), "edited");
}

TEST_F(Runtime, DeletingWaitsForTheRunningTurn) {
  std::atomic<bool> release{false};
  auto runtime = make_runtime([&](const AgentRuntime&, const TurnInputs&, std::string&) -> Status {
    while (!release) std::this_thread::sleep_for(1ms);
    return {};
  });
  const auto id = new_conversation();
  ASSERT_TRUE(begin_agent_turn(runtime, request(id), std::nullopt, UserOrigin{}));
  // The refusal must come at once. If the call waited for the turn it would never return, since
  // release is set further down.
  auto refused = delete_conversation_records(runtime, id);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "请先结束此对话中的任务，再删除对话");
  release = true;
  wait_idle(runtime, id);
  ASSERT_TRUE(delete_conversation_records(runtime, id));
  EXPECT_EQ(count("SELECT COUNT(*) FROM conversations"), 0);
}

}  // namespace
}  // namespace vlm::agent::testing
