// Whole turns against the chat-completions fake on 127.0.0.1: streamed replies, tool calls with
// approvals, cancellation, and the bounds of a turn.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <chrono>
#include <regex>
#include <thread>

#include "agent/context/turn_context.hpp"
#include "agent/runtime/agent_fixture.hpp"
#include "agent/runtime/turn_loop.hpp"
#include "agent/runtime/turn_start.hpp"
#include "core/util/program_stop.hpp"
#include "fakes/chat_completions_fake.hpp"
#include "fakes/temp_dir.hpp"
#include "model/client/model_client.hpp"
#include "model/client/token_estimate.hpp"
#include "storage/settings/app_settings.hpp"

namespace vlm::agent::testing {
namespace {

using namespace std::chrono_literals;
using vlm::testing::ChatCompletionsFake;
using vlm::testing::ToolCallPiece;

// A tool whose preview reports the effect class it was made with; running it is recorded.
class ClassTool : public AgentTool {
 public:
  ClassTool(std::string name, std::uint8_t effect) : name_(std::move(name)), effect_(effect) {}
  // The effect class travels in the definition and decides what happens before execute: in these
  // tests 0 runs at once, 2 waits for the user and 8 is refused outright.
  ToolDefinition definition() const override { return {name_, "test tool", {{"type", "object"}}, effect_}; }
  // The arguments are echoed under "ran", so a test can see that they reached the tool unchanged
  // and that the tool's own result, not a substitute, went back to the model.
  Result<nlohmann::json> execute(const ToolContext&, const nlohmann::json& arguments, const ToolPreview&) const override {
    ++runs;
    return nlohmann::json{{"ran", arguments}};
  }
  // Mutable because execute is const, and atomic because the turn runs on its own thread while the
  // test reads the count.
  mutable std::atomic<int> runs{0};

 private:
  std::string name_;
  std::uint8_t effect_;
};

// Sets up a complete runtime over the test database, with the fake as model service. A test queues
// the replies, calls start, which returns while the turn is still running, and then follows the
// turn through its recorded events; rows and requests are best read after "done", when the turn
// has finished writing.
class TurnLoop : public AgentDb {
 protected:
  void SetUp() override {
    // Retries go ahead without a real delay; TearDown removes this replacement again.
    set_retry_sleeper([](std::chrono::milliseconds, std::stop_token) { return true; });
    settings::AppSettings settings = settings::default_app_settings();
    settings.base_url = fake_.base_url();
    settings.model = "m";
    // The turn takes the model's address and name from the stored settings, so they have to be in
    // the database before a turn starts.
    ASSERT_TRUE(settings::update_app_settings(db_, settings));
    // Reads are "managed" inside the game folder; any other absolute path is outside.
    const std::string game = (games_ / "game").string();
    // The two callbacks differ in what they refuse: managed_paths returns path_escape for anything
    // not under the game folder, while any_local_path accepts every absolute path and rejects
    // relative ones. A read that passes only the second is the one that needs the user's approval.
    ToolServices services{.managed_paths = [game](std::string_view path) -> Result<std::string> {
                            if (!std::string_view(path).starts_with(game)) return fail(AppError::path_escape("outside"));
                            return std::string(path);
                          },
                          .any_local_path = [](std::string_view path) -> Result<std::string> {
                            if (!std::string_view(path).starts_with("/")) return fail(AppError::invalid("relative"));
                            return std::string(path);
                          }};
    auto runtime = create_agent_runtime(RuntimeInputs{db_, nullptr, recorded_.sink(), agent_turn_loop, services});
    ASSERT_TRUE(runtime) << runtime.error().display();
    runtime_.emplace(std::move(*runtime));
    // These two join the tools the runtime already registers for itself, such as read_file and
    // ask_user.
    ASSERT_TRUE(register_agent_tools(*runtime_->tool_registry, {install_, forbidden_}));
    conversation_ = new_conversation();
  }
  void TearDown() override {
    // The runtime goes first, while the sleeper, the fake server and the database that its turns
    // use are all still in place.
    runtime_.reset();
    set_retry_sleeper(nullptr);
  }

  std::string start(std::string content = "hi", std::optional<PermissionMode> mode = std::nullopt) {
    // Leaving the mode unset makes the turn run as request_approval, which the first test reads
    // from the turn-start event.
    auto turn = begin_agent_turn(
        *runtime_, TurnRequest{.conversation_id = conversation_, .content = std::move(content), .permission_mode = mode},
        std::nullopt, UserOrigin{});
    EXPECT_TRUE(turn) << turn.error().display();
    // On failure the expectation above is recorded and an empty id is returned, because a fatal
    // assertion cannot be used in a function with a return value.
    return turn.value_or("");
  }
  // Waits for an event of `kind` and returns it.
  AgentEvent wait_for(const std::string& kind, std::size_t nth = 1, std::chrono::seconds limit = 15s) {
    // Events are counted from the start of the recording, not from the time of the call, so the
    // end of a second turn is wait_for("done", 2). An event that has already arrived is returned
    // immediately.
    for (const auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
      // The count starts over on each pass because the whole list is scanned again; carrying it on
      // would count the same event twice.
      std::size_t seen = 0;
      for (const auto& event : recorded_.events()) {
        if (event.kind == kind && ++seen == nth) return event;
      }
      std::this_thread::sleep_for(5ms);
    }
    // A timeout marks the test as failed but does not stop it; the caller goes on with an empty
    // event.
    ADD_FAILURE() << "no event " << kind;
    return {};
  }
  std::string assistant_content() {
    // The lowest rowid gives the first assistant message. A test with several assistant rows that
    // wants the newest has to query in descending order itself.
    return text("SELECT content FROM messages WHERE role='assistant' ORDER BY rowid LIMIT 1");
  }

  vlm::testing::TempDir games_;
  ChatCompletionsFake fake_;
  std::optional<AgentRuntime> runtime_;
  // Effect 2 makes every call to this tool wait for an approval in the default mode.
  std::shared_ptr<ClassTool> install_ = std::make_shared<ClassTool>("install_mod", 2);
  // Effect 8 is refused without asking, so its run count must stay at zero.
  std::shared_ptr<ClassTool> forbidden_ = std::make_shared<ClassTool>("format_disk", 8);
  std::string conversation_;
};

TEST_F(TurnLoop, AStreamedReplyIsStoredAndAnnouncedPieceByPiece) {
  fake_.push(ChatCompletionsFake::text_reply({"Hel", "lo"}));
  const auto turn = start();
  EXPECT_TRUE(std::regex_match(turn, std::regex("turn_[0-9a-f]{32}")));
  // A conversation holds one running turn at a time, so a second start is refused with its own
  // message and is not queued.
  auto again = begin_agent_turn(*runtime_, TurnRequest{.conversation_id = conversation_, .content = "x"}, std::nullopt,
                                UserOrigin{});
  // An unexpected success yields an empty string, so the comparison fails cleanly without reading
  // an error that is not there.
  EXPECT_EQ(again ? std::string() : again.error().text(), "此会话已有正在运行的任务");
  const auto done = wait_for("done");
  EXPECT_EQ(done.payload, nlohmann::json({{"status", "done"}}));
  // The exact list also fixes the order: usage comes after the last piece and before done, and no
  // further event is mixed in.
  EXPECT_EQ(recorded_.kinds(), (std::vector<std::string>{"turn-start", "delta", "delta", "usage", "done"}));
  const auto events = recorded_.events();
  EXPECT_EQ(events[0].payload, nlohmann::json({{"permissionMode", "request_approval"}}));
  EXPECT_EQ(events[1].payload, nlohmann::json({{"content", "Hel"}, {"reasoning", ""}}));
  EXPECT_EQ(assistant_content(), "Hello");
  EXPECT_EQ(count("SELECT token_count FROM messages WHERE role='assistant'"), 2);
  EXPECT_EQ(text("SELECT tool_calls_json FROM messages WHERE role='assistant'"), "<null>");
  const auto body = nlohmann::json::parse(fake_.requests().at(0).body);
  EXPECT_EQ(body["messages"][0]["role"], "system");
  EXPECT_EQ(body["messages"].back(), nlohmann::json({{"content", "hi"}, {"role", "user"}}));
}

TEST_F(TurnLoop, AClassTwoCallWaitsForTheUsersApprovalThenRuns) {
  fake_.push(ChatCompletionsFake::tool_calls_reply({ToolCallPiece{0, "call_1", "install_mod", R"({"mod":"A"})"}}));
  // The turn calls the model again once the tool has a result, so a second reply must be queued to
  // bring it to an end.
  fake_.push(ChatCompletionsFake::text_reply({"done"}));
  start();
  const auto request = wait_for("approval-request");
  std::vector<std::string> keys;
  // The keys come out in sorted order, so comparing the full list catches a missing field as well
  // as an added one.
  for (const auto& [key, value] : request.payload.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"approvalId", "preview", "title", "toolCallId"}));
  // The request is announced before anything runs, so at this point the turn is parked in its wait
  // and the count is still zero.
  EXPECT_EQ(install_->runs, 0);
  // The answer is matched by conversation and approval id; resolving it wakes the waiting turn,
  // which then runs the tool.
  ASSERT_TRUE(resolve_pending_approval(runtime_->approval_waiters, conversation_,
                                       request.payload["approvalId"].get<std::string>(), ApprovalResponse{true, nullptr}));
  EXPECT_EQ(wait_for("approval-resolved").payload["status"], "approved");
  const auto result = wait_for("tool-result");
  EXPECT_EQ(result.payload["status"], "done");
  EXPECT_EQ(result.payload["result"], nlohmann::json({{"ran", {{"mod", "A"}}}}));
  wait_for("done");
  EXPECT_EQ(install_->runs, 1);
  EXPECT_EQ(text("SELECT status||'/'||approval_status FROM tool_calls"), "done/approved");
  // The second request carries the call and its result back to the model.
  const auto second = nlohmann::json::parse(fake_.requests().at(1).body)["messages"];
  // The order matters to the protocol: the assistant message with the call comes second to last
  // and the tool message answering call_1 comes last.
  EXPECT_EQ(second[second.size() - 2]["tool_calls"][0]["id"], "call_1");
  EXPECT_EQ(second.back()["tool_call_id"], "call_1");
}

TEST_F(TurnLoop, RejectedAndForbiddenCallsAnswerTheModelWithTheirError) {
  fake_.push(ChatCompletionsFake::tool_calls_reply({ToolCallPiece{0, "c1", "install_mod", "{}"}}));
  // Refusing c1 does not end the turn: its error goes back as a tool result, the model answers
  // with c2, and a third reply closes the turn as done.
  fake_.push(ChatCompletionsFake::tool_calls_reply({ToolCallPiece{0, "c2", "format_disk", "{}"}}));
  fake_.push(ChatCompletionsFake::text_reply({"ok"}));
  start();
  const auto request = wait_for("approval-request");
  ASSERT_TRUE(resolve_pending_approval(runtime_->approval_waiters, conversation_,
                                       request.payload["approvalId"].get<std::string>(), ApprovalResponse{false, nullptr}));
  EXPECT_EQ(wait_for("tool-result").payload["result"], nlohmann::json({{"error", "权限被拒绝: 用户拒绝了此操作"}}));
  // The second tool-result belongs to c2, whose error text differs from the user's refusal, so the
  // model can tell a standing ban from a single no.
  EXPECT_EQ(wait_for("tool-result", 2).payload["result"], nlohmann::json({{"error", "权限被拒绝: 此工具始终禁止执行"}}));
  EXPECT_EQ(wait_for("done").payload["status"], "done");
  // Neither count can be negative, so a sum of zero shows that both tools stayed idle.
  EXPECT_EQ(install_->runs + forbidden_->runs, 0);
  EXPECT_EQ(text("SELECT status FROM approvals"), "rejected");
  EXPECT_EQ(count("SELECT COUNT(*) FROM approvals"), 1);  // the forbidden call never asked
}

TEST_F(TurnLoop, CancellingWhileStreamingKeepsTheTextWithANote) {
  // Settings values are stored as JSON, hence the quotes inside the SQL string. The locale has to
  // be set before the turn starts, since it chooses the wording of the cancel label and of the
  // note.
  exec("INSERT OR REPLACE INTO settings (key,value) VALUES ('app_locale','\"zh-CN\"')");
  auto held = ChatCompletionsFake::text_reply({"部分", "更多"});
  // The fake sends one piece and then holds the connection, which places the cancel between the
  // two pieces.
  held.hold_after = 1;
  fake_.push(held);
  const auto turn = start();
  ASSERT_TRUE(fake_.wait_until_held());
  // Waiting for the delta makes sure the turn has taken in the first piece; cancelling before that
  // would leave no text to keep.
  wait_for("delta");
  ASSERT_TRUE(cancel_agent_turn(*runtime_, conversation_, turn));
  fake_.release();
  const auto done = wait_for("done");
  EXPECT_EQ(done.payload, nlohmann::json({{"reason", "已取消"}, {"status", "cancelled"}}));
  EXPECT_EQ(assistant_content(), "部分\n\n[本轮回复未完成：已取消]");
  // The note is announced as a further delta, so text put together from the events equals the
  // stored row. The second piece of the reply appears in neither.
  EXPECT_EQ(wait_for("delta", 2).payload, nlohmann::json({{"content", "\n\n[本轮回复未完成：已取消]"}, {"reasoning", ""}}));
  EXPECT_EQ(text("SELECT status FROM agent_turns"), "cancelled");
}

// The stored and shown error of a call cancelled in its approval wait is the locale's own label.
TEST_F(TurnLoop, ACallCancelledInItsApprovalWaitCarriesTheLocalesCancelledLabel) {
  exec("INSERT OR REPLACE INTO settings (key,value) VALUES ('app_locale','\"en\"')");
  // One reply asks for two calls. They are handled in order, so the first one's wait for approval
  // holds back the second.
  fake_.push(ChatCompletionsFake::tool_calls_reply(
      {ToolCallPiece{0, "c1", "install_mod", "{}"}, ToolCallPiece{1, "c2", "install_mod", "{}"}}));
  const auto turn = start();
  wait_for("approval-request");
  // The approval is left unanswered; the cancel alone has to end the wait.
  ASSERT_TRUE(cancel_agent_turn(*runtime_, conversation_, turn));
  const auto result = wait_for("tool-result");
  EXPECT_EQ(result.payload["status"], "error");
  EXPECT_EQ(result.payload["result"], nlohmann::json({{"error", "Cancelled"}}));
  EXPECT_EQ(wait_for("done").payload, nlohmann::json({{"reason", "Cancelled"}, {"status", "cancelled"}}));
  // The label must agree in the error column, in the stored result and in the tool message below,
  // which is the copy a later turn sends to the model.
  EXPECT_EQ(text("SELECT status||'|'||error||'|'||result_json FROM tool_calls"), R"(error|Cancelled|{"error":"Cancelled"})");
  EXPECT_EQ(text("SELECT content FROM messages WHERE role='tool'"), R"({"error":"Cancelled"})");
  EXPECT_EQ(count("SELECT COUNT(*) FROM tool_calls"), 1);  // the second call never started
  EXPECT_EQ(install_->runs, 0);
}

TEST_F(TurnLoop, AFailedModelCallEndsTheTurnWithItsError) {
  fake_.push(ChatCompletionsFake::error_reply(503, "busy"));
  start();
  const auto error = wait_for("error");
  // Only the beginning is compared, as the message goes on after the status code.
  EXPECT_TRUE(error.payload["message"].get<std::string>().starts_with("模型服务请求失败 (HTTP 503)"));
  EXPECT_EQ(wait_for("done").payload["status"], "error");
  // A single request shows that this failure is not tried again but ends the turn.
  EXPECT_EQ(fake_.requests().size(), 1u);
}

// Each piece is announced at once, but the stored row is rewritten at most every 250 ms (and
// once more at the end), not once per piece.
TEST_F(TurnLoop, AStreamedReplyRewritesItsRowRarely) {
  std::vector<std::string> pieces(200, "x");
  fake_.push(ChatCompletionsFake::text_reply(pieces));
  std::atomic<int> message_updates{0};
  {
    // The lock is needed to reach the raw connection, and the inner scope gives it back before the
    // turn starts and needs the database itself.
    auto guard = db_.lock();
    sqlite3_update_hook(
        guard.conn().raw(),
        [](void* counter, int op, const char*, const char* table, sqlite3_int64) {
          // The hook fires for every changed row on this connection, so inserts and other tables
          // are filtered out. The counter is atomic because the hook runs on whichever thread
          // makes the change.
          if (op == SQLITE_UPDATE && std::string_view(table) == "messages") ++*static_cast<std::atomic<int>*>(counter);
        },
        &message_updates);
  }
  const auto began = std::chrono::steady_clock::now();
  start();
  wait_for("done");
  const auto took = std::chrono::steady_clock::now() - began;
  {
    // The hook holds a pointer to a local variable and has to go before the test body ends; later
    // writes, such as those during TearDown, would otherwise count into dead memory.
    auto guard = db_.lock();
    sqlite3_update_hook(guard.conn().raw(), nullptr, nullptr);
  }
  EXPECT_EQ(std::ranges::count(recorded_.kinds(), std::string("delta")), 200);
  EXPECT_EQ(assistant_content(), std::string(200, 'x'));
  // However long the stream takes on this machine: the five writes of the row that a stream
  // shorter than the interval makes (the turn's own and the reply's first and last), and one more
  // per 250 ms it took, never one per piece.
  const auto most = took / std::chrono::milliseconds(250) + 5;
  // Dividing two durations gives a whole number: a stream of 600 ms allows 600 / 250 = 2, plus 5,
  // so 7 updates, far below the 200 that one write per piece would cost.
  EXPECT_LE(message_updates.load(), most) << "the stream took "
                                          << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
}

// Under auto_approve a read inside a game folder runs at once; a read anywhere else waits for the
// user, who sees the path it resolves to.
TEST_F(TurnLoop, AReadOutsideTheManagedFoldersAsksEvenUnderAutoApprove) {
  vlm::testing::write_file(games_ / "game" / "readme.txt", "inside\n");
  // The file lies next to the game folder, not in it: an absolute path that managed_paths refuses
  // and any_local_path accepts.
  vlm::testing::write_file(games_ / "elsewhere.txt", "outside\n");
  const nlohmann::json inside = {{"path", (games_ / "game" / "readme.txt").string()}};
  const nlohmann::json outside = {{"path", (games_ / "elsewhere.txt").string()}};
  fake_.push(ChatCompletionsFake::tool_calls_reply({ToolCallPiece{0, "c1", "read_file", inside.dump()}}));
  fake_.push(ChatCompletionsFake::tool_calls_reply({ToolCallPiece{0, "c2", "read_file", outside.dump()}}));
  fake_.push(ChatCompletionsFake::text_reply({"ok"}));
  start("read", PermissionMode::AutoApprove);
  // The first result arrives although nothing has been approved, which shows that the read inside
  // the folder did not wait.
  const auto first = wait_for("tool-result");
  EXPECT_EQ(first.payload["result"]["lines"], nlohmann::json::parse(R"([{"line":1,"text":"inside"}])"));
  const auto request = wait_for("approval-request");
  EXPECT_EQ(request.payload["title"], "read_file");
  EXPECT_EQ(request.payload["preview"]["resolved_path"], (games_ / "elsewhere.txt").string());
  ASSERT_TRUE(resolve_pending_approval(runtime_->approval_waiters, conversation_,
                                       request.payload["approvalId"].get<std::string>(), ApprovalResponse{true, nullptr}));
  EXPECT_EQ(wait_for("tool-result", 2).payload["result"]["lines"][0]["text"], "outside");
  EXPECT_EQ(wait_for("done").payload["status"], "done");
  // One approval for two reads: the one inside the game folder left no approval row at all.
  EXPECT_EQ(count("SELECT COUNT(*) FROM approvals"), 1);
  // The model is offered the agent forms of the path tools, the archive preview and the
  // questionnaire.
  std::vector<std::string> offered;
  const auto body = nlohmann::json::parse(fake_.requests().at(0).body);
  for (const auto& tool : body["tools"]) offered.push_back(tool["function"]["name"]);
  // Equality with the full list fails on an unexpected tool too. Even format_disk is offered; the
  // ban applies when it is called, not when tools are listed.
  EXPECT_EQ(offered, (std::vector<std::string>{"ask_user", "extract_preview", "format_disk", "install_mod", "read_dir",
                                               "read_file"}));
}

// A model that keeps asking for tools is stopped at the 256th call; the 257th reply is never asked for.
TEST_F(TurnLoop, TheTurnEndsAfterTwoHundredAndFiftySixModelCalls) {
  // Effect 0 lets each call run without an approval, so the rounds follow one another unattended.
  auto look = std::make_shared<ClassTool>("look", 0);
  ASSERT_TRUE(register_agent_tools(*runtime_->tool_registry, {look}));
  // One reply more than the limit is queued, so the turn stops because of its own bound and not
  // because the fake has run dry.
  for (int i = 0; i < 257; ++i) {
    fake_.push(ChatCompletionsFake::tool_calls_reply({ToolCallPiece{0, "c" + std::to_string(i), "look", "{}"}}));
  }
  start();
  // 256 full rounds with their database writes can take longer than the usual 15 seconds, hence
  // the wider limit.
  const auto error = wait_for("error", 1, 180s);
  EXPECT_EQ(error.payload["message"], "本轮模型调用已达 256 次上限，请检查结果后继续");
  EXPECT_EQ(wait_for("done").payload["status"], "error");
  EXPECT_EQ(fake_.requests().size(), 256u);
  // The call in the 256th reply is still carried out; what the bound prevents is the request that
  // would follow it.
  EXPECT_EQ(look->runs, 256);
  EXPECT_EQ(count("SELECT COUNT(*) FROM tool_calls WHERE status='done'"), 256);
}

std::vector<std::string> contents(const vlm::testing::RecordedRequest& request) {
  std::vector<std::string> out;
  const auto body = nlohmann::json::parse(request.body);
  for (const auto& message : body["messages"]) {
    // Content that is not a string, such as a list of parts or null, is written out as JSON so
    // that substring checks work on it as well.
    out.push_back(message["content"].is_string() ? message["content"].get<std::string>() : message["content"].dump());
  }
  return out;
}
bool holds(const std::vector<std::string>& texts, const std::string& wanted) {
  return std::ranges::any_of(texts, [&](const std::string& text) { return text.find(wanted) != std::string::npos; });
}

TEST_F(TurnLoop, AContextLengthRefusalFoldsTheHistoryAndTheNextTurnStartsFromTheSummary) {
  add_message(conversation_, NewChatMessage{.role = "user", .content = "earlier question"});
  add_message(conversation_, NewChatMessage{.role = "assistant", .content = "earlier answer"});
  // Three model calls make up this one turn: the refused request, the summary of the older
  // history, and the same request sent again in its shorter form.
  fake_.push(ChatCompletionsFake::context_length_error());
  fake_.push(ChatCompletionsFake::text_reply({"SUMMARY-1"}));
  fake_.push(ChatCompletionsFake::text_reply({"ok"}));
  start("hi");
  EXPECT_EQ(wait_for("done").payload["status"], "done");
  auto requests = fake_.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_TRUE(holds(contents(requests[0]), "earlier answer"));
  EXPECT_TRUE(holds(contents(requests[1]), "earlier answer"));  // the transcript being summarised
  const auto resent = contents(requests[2]);
  // The old answer must be gone from the resent request, with the summary in its place and the new
  // question still word for word at the end.
  EXPECT_FALSE(holds(resent, "earlier answer"));
  EXPECT_TRUE(holds(resent, std::string(kSummaryHeading) + "\nSUMMARY-1"));
  EXPECT_EQ(resent.back(), "hi");
  // reply-reset tells listeners to drop what the refused attempt may have shown. The single delta
  // is "ok", so the summary's text is not announced as part of the reply.
  EXPECT_EQ(recorded_.kinds(), (std::vector<std::string>{"turn-start", "reply-reset", "delta", "usage", "done"}));
  EXPECT_EQ(text("SELECT task_summary FROM conversations WHERE id=?1", {conversation_}), "SUMMARY-1");
  EXPECT_EQ(text("SELECT content FROM messages WHERE role='assistant' ORDER BY rowid DESC LIMIT 1"), "ok");

  fake_.push(ChatCompletionsFake::text_reply({"again"}));
  start("more");
  wait_for("done", 2);
  requests = fake_.requests();
  // The second turn adds just one request: it builds on the stored checkpoint and needs no new
  // summary.
  ASSERT_EQ(requests.size(), 4u);
  const auto next = contents(requests[3]);
  EXPECT_FALSE(holds(next, "earlier answer"));
  EXPECT_TRUE(holds(next, "SUMMARY-1"));
  EXPECT_EQ(next.back(), "more");
}

TEST_F(TurnLoop, AContextLengthRefusalWithNothingToFoldEndsTheTurn) {
  // Status 413 is treated like the default refusal. With "hi" as the only message there is no
  // history to fold, so neither a summary request nor a second attempt follows.
  fake_.push(ChatCompletionsFake::context_length_error(413));
  start("hi");
  EXPECT_EQ(wait_for("done").payload["status"], "error");
  EXPECT_EQ(fake_.requests().size(), 1u);
  EXPECT_EQ(text("SELECT task_summary FROM conversations WHERE id=?1", {conversation_}), "<null>");
}

// The window the lookup reports is the turn's budget: a history that presses against it is folded
// before the request is sent.
TEST_F(TurnLoop, TheModelsContextWindowIsTheBudgetOfTheTurn) {
  std::vector<std::string> asked;
  runtime_->context_window = [&](std::string_view base_url, std::string_view model, const std::optional<std::string>&,
                                 std::stop_token) -> Result<std::optional<std::uint64_t>> {
    asked.push_back(std::string(base_url) + " " + std::string(model));
    // 400 tokens is small enough that even this short history presses against the budget, so the
    // fold happens without any refusal from the service.
    return std::optional<std::uint64_t>(400);
  };
  add_message(conversation_, NewChatMessage{.role = "user", .content = "earlier question"});
  add_message(conversation_, NewChatMessage{.role = "assistant", .content = "earlier answer"});
  // The first reply is taken by the summary, since folding comes before the turn's own request.
  fake_.push(ChatCompletionsFake::text_reply({"SUMMARY-W"}));
  fake_.push(ChatCompletionsFake::text_reply({"ok"}));
  start("hi");
  EXPECT_EQ(wait_for("done").payload["status"], "done");
  // One entry means the window was looked up once for the turn, with the stored address and model.
  EXPECT_EQ(asked, std::vector<std::string>{fake_.base_url() + " m"});
  const auto requests = fake_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_FALSE(nlohmann::json::parse(requests[0].body).contains("tools"));  // the summary request
  const auto sent = contents(requests[1]);
  EXPECT_TRUE(holds(sent, "SUMMARY-W"));
  EXPECT_FALSE(holds(sent, "earlier answer"));
  EXPECT_EQ(sent.back(), "hi");
}

TEST_F(TurnLoop, ACancelledWindowLookupCancelsTheTurn) {
  runtime_->context_window = [](std::string_view, std::string_view, const std::optional<std::string>&,
                                std::stop_token) -> Result<std::optional<std::uint64_t>> {
    // A cancelled lookup is not treated as an unknown window: the turn ends as cancelled, not as
    // an error, and no model request is sent.
    return fail(AppError::cancelled());
  };
  start("hi");
  EXPECT_EQ(wait_for("done").payload["status"], "cancelled");
  EXPECT_TRUE(fake_.requests().empty());
}

// second_summary decides whether the second fold shrinks the context; status and requests are what
// the turn must come to as a result.
struct RefoldCase {
  std::string label;
  std::string second_summary;
  std::string status;
  std::size_t requests;
};

class Refolding : public TurnLoop, public ::testing::WithParamInterface<RefoldCase> {};

// A second refusal folds again, now with the long request itself shortened; the request is sent
// again only when that fold lowered the estimate.
TEST_P(Refolding, SendsAgainOnlyWhileEachFoldLowersTheEstimate) {
  std::string request;
  // At 4500 bytes the request itself dominates the context, so folding only the messages before it
  // cannot bring much.
  for (int i = 0; i < 1500; ++i) request += "界";
  add_message(conversation_, NewChatMessage{.role = "user", .content = "earlier question"});
  add_message(conversation_, NewChatMessage{.role = "assistant", .content = "earlier answer"});
  // The script alternates refusal and summary twice, and the last reply is reached only if the
  // request goes out a third time.
  fake_.push(ChatCompletionsFake::context_length_error());
  fake_.push(ChatCompletionsFake::text_reply({"SUMMARY-1"}));
  fake_.push(ChatCompletionsFake::context_length_error());
  fake_.push(ChatCompletionsFake::text_reply({GetParam().second_summary}));
  fake_.push(ChatCompletionsFake::text_reply({"ok"}));
  start(request);
  EXPECT_EQ(wait_for("done").payload["status"], GetParam().status);
  const auto requests = fake_.requests();
  // Five requests are two refusals, two summaries and the final send. Four means the turn stopped
  // after the second summary, leaving "ok" unused.
  ASSERT_EQ(requests.size(), GetParam().requests);
  if (requests.size() == 5) {
    const auto last = contents(requests[4]);
    // The long request was folded into the summary as well, and a fixed text takes its place so
    // that the messages still end with a user message.
    EXPECT_EQ(last.back(), std::string(kRetainedUserText));
    EXPECT_FALSE(holds(last, request));
  }
}

// 3000 characters of three bytes make 9000 bytes, twice the size of the request they replace, so
// the estimate rises instead of falling.
std::string huge_summary() {
  std::string text;
  for (int i = 0; i < 3000; ++i) text += "要";
  return text;
}

INSTANTIATE_TEST_SUITE_P(Cases, Refolding,
                         ::testing::Values(RefoldCase{"ASmallerContextIsSent", "SUMMARY-2", "done", 5},
                                           RefoldCase{"OneThatDoesNotShrinkEndsTheTurn", huge_summary(), "error", 4}),
                         [](const ::testing::TestParamInfo<RefoldCase>& info) { return info.param.label; });

// How a turn is brought to its end while one of its tool calls waits on an outside server.
enum class TurnEnd { UsersCancel, ProgramEnd };

struct EndingCallCase {
  std::string label;
  TurnEnd end;
  // What the server answers once the end has come: an error (its connection closed under the
  // call), or the result it had.
  bool server_fails;
  std::string recorded;  // the call's status|error|result as stored
};
// gtest finds this overload by argument-dependent lookup and prints the label in place of the
// struct's raw bytes.
void PrintTo(const EndingCallCase& c, std::ostream* os) { *os << c.label; }

// A tool whose call waits on an outside server: while it runs the turn is ended, then the server's
// answer comes back.
class ServerTool : public AgentTool {
 public:
  // Effect 0 makes the call start without an approval, so the turn's end always falls inside
  // execute.
  ToolDefinition definition() const override { return {"wait_on_server", "test tool", {{"type", "object"}}, 0}; }
  Result<nlohmann::json> execute(const ToolContext&, const nlohmann::json&, const ToolPreview&) const override {
    // The end is triggered from within the call and the answer is given only afterwards, which
    // fixes the order without sleeps or timing.
    while_running();
    if (fails) return fail(AppError::other("MCP session closed during the request"));
    return nlohmann::json{{"late", true}};
  }
  // Must be set before the tool runs, because calling an empty std::function throws.
  std::function<void()> while_running;
  bool fails = false;
};

class EndingCall : public TurnLoop, public ::testing::WithParamInterface<EndingCallCase> {
 protected:
  void TearDown() override {
    // The runtime is shut down first; clearing the stop earlier would let a turn that is still
    // running carry on.
    TurnLoop::TearDown();
    // The stop is state of the whole process, so leaving it set would end the turns of the tests
    // that run later.
    util::reset_program_stop();
  }
};

// The answer that comes after the turn's end is the last thing the turn does: no new model round
// begins, a failure is recorded as the cancel it comes from, and no assistant message follows.
TEST_P(EndingCall, NoModelRoundFollowsAndAFailureIsRecordedAsCancelled) {
  exec("INSERT OR REPLACE INTO settings (key,value) VALUES ('app_locale','\"en\"')");
  auto tool = std::make_shared<ServerTool>();
  tool->fails = GetParam().server_fails;
  // Runs on the turn's thread while the test body waits for done, so the variables captured by
  // reference stay alive.
  tool->while_running = [&] {
    if (GetParam().end == TurnEnd::ProgramEnd) {
      util::request_program_stop();
      return;
    }
    std::string turn;
    {
      // The tool can start before start() has returned its id, so the id is taken from the table
      // of running turns, under that table's mutex. The inner scope releases the mutex before the
      // cancel is made.
      std::lock_guard lock(runtime_->running_turns->mutex);
      turn = runtime_->running_turns->by_conversation.at(conversation_).turn_id;
    }
    ASSERT_TRUE(cancel_agent_turn(*runtime_, conversation_, turn));
  };
  ASSERT_TRUE(register_agent_tools(*runtime_->tool_registry, {tool}));
  fake_.push(ChatCompletionsFake::tool_calls_reply({ToolCallPiece{0, "c1", "wait_on_server", "{}"}}));
  // This reply must stay unused; if the turn went on after its end, it would show up as a second
  // request and a second assistant message.
  fake_.push(ChatCompletionsFake::text_reply({"a round after the end"}));
  start();
  EXPECT_EQ(wait_for("done").payload, nlohmann::json({{"reason", "Cancelled"}, {"status", "cancelled"}}));
  // IFNULL is needed because joining NULL with || gives NULL in SQLite, and the call that succeeds
  // has no error stored.
  EXPECT_EQ(text("SELECT status||'|'||IFNULL(error,'')||'|'||result_json FROM tool_calls"), GetParam().recorded);
  EXPECT_EQ(fake_.chat_requests().size(), 1u);
  // The one assistant message is the one that made the call; the tool's answer below is the last
  // row written.
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE role='assistant'"), 1);
  EXPECT_EQ(text("SELECT role FROM messages ORDER BY rowid DESC LIMIT 1"), "tool");
  EXPECT_EQ(text("SELECT status FROM agent_turns"), "cancelled");
}

// Failure after either kind of end is stored as Cancelled, hiding the closed-session text. A real
// answer after the end is kept as done with its result, although the turn itself still counts as
// cancelled.
INSTANTIATE_TEST_SUITE_P(Cases, EndingCall,
                         ::testing::Values(EndingCallCase{"TheUserCancelsAndTheServerFails", TurnEnd::UsersCancel, true,
                                                          R"(error|Cancelled|{"error":"Cancelled"})"},
                                           EndingCallCase{"TheProgramEndsAndTheServerFails", TurnEnd::ProgramEnd, true,
                                                          R"(error|Cancelled|{"error":"Cancelled"})"},
                                           EndingCallCase{"TheProgramEndsAndTheServerAnswers", TurnEnd::ProgramEnd, false,
                                                          R"(done||{"late":true})"}),
                         [](const ::testing::TestParamInfo<EndingCallCase>& info) { return info.param.label; });

}  // namespace
}  // namespace vlm::agent::testing
