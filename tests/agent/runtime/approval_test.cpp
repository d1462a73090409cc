/*
 * Checks which tool calls need approval, how a wait for approval ends and which questionnaire
 * answers are accepted. The wait tests run await_tool_approval on a second thread while the test
 * thread answers, cancels or lets the time run out. They then compare the returned outcome with
 * the approvals row, the tool_calls row and the recorded events. Both threads share the waiter
 * registry and the database, and an answer needs the approval id, which is read from the database
 * once the request is stored.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "agent/approval/approvals.hpp"
#include "agent/approval/permission_modes.hpp"
#include "agent_fixture.hpp"

namespace vlm::agent::testing {
namespace {

using enum PermissionMode;

TEST(NeedsToolApproval, FollowsTheEffectClassTable) {
  struct Row {
    std::uint8_t effect_class;
    ApprovalNeed request, automatic, full;
  };
  constexpr auto kRun = ApprovalNeed::Run;
  constexpr auto kAsk = ApprovalNeed::Ask;
  constexpr auto kRefuse = ApprovalNeed::Refuse;
  // Each row gives the expected need under the three modes. Class 2 asks under RequestApproval and
  // AutoApprove but runs under FullTrust, class 7 asks even under FullTrust, and 8 and 255 are
  // refused whatever the mode.
  for (const Row& row :
       {Row{0, kRun, kRun, kRun}, Row{1, kAsk, kRun, kRun}, Row{2, kAsk, kAsk, kRun}, Row{6, kAsk, kAsk, kRun},
        Row{7, kAsk, kAsk, kAsk}, Row{8, kRefuse, kRefuse, kRefuse}, Row{255, kRefuse, kRefuse, kRefuse}}) {
    // The cast makes a failure print the class as a number; a std::uint8_t would be streamed as a
    // character.
    EXPECT_EQ(needs_tool_approval(row.effect_class, RequestApproval), row.request) << int(row.effect_class);
    EXPECT_EQ(needs_tool_approval(row.effect_class, AutoApprove), row.automatic) << int(row.effect_class);
    EXPECT_EQ(needs_tool_approval(row.effect_class, FullTrust), row.full) << int(row.effect_class);
  }
}

TEST(PermissionModeText, ReadsOnlyTheExactNames) {
  EXPECT_EQ(parse_permission_mode("full_trust"), FullTrust);
  // An object with the mode's name as its key and null as its value reads like the bare name.
  // Other spellings, such as capitals or a hyphen, and other JSON types give no mode.
  EXPECT_EQ(parse_permission_mode(nlohmann::json{{"auto_approve", nullptr}}), AutoApprove);
  EXPECT_FALSE(parse_permission_mode("Full_Trust"));
  EXPECT_FALSE(parse_permission_mode("full-trust"));
  EXPECT_FALSE(parse_permission_mode(3));
}

class Approvals : public AgentDb {
 protected:
  void SetUp() override {
    conversation_ = new_conversation();
    // The row carries the id tool_1 that request() names, so the tests can follow approval_status
    // in it.
    exec(
        "INSERT INTO tool_calls (id,conversation_id,name,status,started_at) VALUES ('tool_1',?1,'install_mod','running','t')",
        {conversation_});
  }
  // The hook is set through a free function and may capture a test's locals by reference, so it
  // must be cleared before the next test runs.
  void TearDown() override { set_approval_wake_hook(nullptr); }

  // The default preview holds plan id p1, which the has_pending_plan_approval checks look up.
  ApprovalRequest request(std::string tool = "install_mod", nlohmann::json preview = {{"plan", {{"id", "p1"}}}}) {
    return ApprovalRequest{"turn_1", conversation_, "msg_1", "tool_1", std::move(tool), std::move(preview)};
  }

  // Starts the wait on its own thread and returns once the request event exists.
  // The waits of these tests end long before the shipped half hour, so a failed check never
  // leaves a test waiting on its own wait.
  std::future<Result<ApprovalResponse>> start_wait(ApprovalRequest req, std::stop_token cancel = {},
                                                   std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    // The request, token and timeout are captured by copy because the thread outlives this call.
    // The future of std::async joins its thread when destroyed, so a test that leaves early at an
    // ASSERT still ends the wait before the fixture's members go.
    auto future = std::async(std::launch::async, [this, req, cancel, timeout] {
      return await_tool_approval(waiters_, emitter_, req, cancel, timeout);
    });
    const auto requests = [&] { return std::ranges::count(recorded_.kinds(), std::string("approval-request")); };
    const auto before = requests();
    while (requests() == before && future.wait_for(std::chrono::milliseconds(2)) != std::future_status::ready) {
    }
    return future;
  }

  // The newest row wins, so in a test that starts a second wait this names the second approval.
  std::string approval_id() { return text("SELECT id FROM approvals ORDER BY rowid DESC LIMIT 1"); }

  std::string conversation_;
  ApprovalWaiters waiters_;
};

TEST_F(Approvals, ApprovingStoresTheOutcomeAndReturnsTheAnswer) {
  auto waiting = start_wait(request());
  EXPECT_EQ(text("SELECT approval_status FROM tool_calls"), "pending");
  EXPECT_EQ(text("SELECT status FROM approvals"), "pending");
  {
    // The guard gets its own block so that the lock is released before approval_id() takes it
    // again and before the waiting thread has to store the outcome.
    auto guard = db_.lock();
    EXPECT_TRUE(*has_pending_plan_approval(guard.conn(), "p1"));
  }
  const auto events = recorded_.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, "approval-request");
  // Comparing the whole object also proves that the payload has no further keys. The title is the
  // tool's name and the preview is passed on unchanged.
  EXPECT_EQ(events[0].payload, nlohmann::json({{"approvalId", approval_id()},
                                               {"preview", {{"plan", {{"id", "p1"}}}}},
                                               {"title", "install_mod"},
                                               {"toolCallId", "tool_1"}}));

  ASSERT_TRUE(resolve_pending_approval(waiters_, conversation_, approval_id(), ApprovalResponse{true, nullptr}));
  // get() comes before the reads below: only then has the waiting thread finished with the rows
  // and the events.
  auto outcome = waiting.get();
  ASSERT_TRUE(outcome) << outcome.error().display();
  EXPECT_TRUE(outcome->approved);
  EXPECT_EQ(text("SELECT status FROM approvals"), "approved");
  EXPECT_EQ(text("SELECT approval_status FROM tool_calls"), "approved");
  EXPECT_EQ(recorded_.events().back().payload, nlohmann::json({{"approvalId", approval_id()}, {"status", "approved"}}));
  // Taken after the last text() and approval_id() call, since those lock the database themselves
  // and this guard lives to the end of the test.
  auto guard = db_.lock();
  EXPECT_FALSE(*has_pending_plan_approval(guard.conn(), "p1"));
}

// For an ordinary tool a rejection comes back as a Denied error, not as a response with approved
// set to false. The answer "why" does not appear in the error's text.
TEST_F(Approvals, RejectingDeniesTheCall) {
  auto waiting = start_wait(request());
  ASSERT_TRUE(resolve_pending_approval(waiters_, conversation_, approval_id(), ApprovalResponse{false, "why"}));
  auto outcome = waiting.get();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind(), ErrorKind::Denied);
  EXPECT_EQ(outcome.error().display(), "权限被拒绝: 用户拒绝了此操作");
  EXPECT_EQ(text("SELECT status FROM approvals"), "rejected");
}

// A refused answer must not use up the wait: the right conversation can still answer afterwards.
// Once that answer is taken, a second one finds no waiter and gets the same text as an expired
// approval.
TEST_F(Approvals, AnAnswerForAnotherConversationLeavesTheWait) {
  auto waiting = start_wait(request());
  auto wrong = resolve_pending_approval(waiters_, "conv_other", approval_id(), ApprovalResponse{true, nullptr});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(), "审批不属于此会话");
  ASSERT_TRUE(resolve_pending_approval(waiters_, conversation_, approval_id(), ApprovalResponse{true, nullptr}));
  EXPECT_TRUE(waiting.get());
  auto again = resolve_pending_approval(waiters_, conversation_, approval_id(), ApprovalResponse{true, nullptr});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "审批不存在、已处理或已过期");
}

// The 30 ms timeout replaces the helper's 20 seconds, so the wait ends by itself without an
// answer.
TEST_F(Approvals, ExpiryCancelsTheRowAndLaterAnswersFindNothing) {
  auto waiting = start_wait(request(), {}, std::chrono::milliseconds(30));
  auto outcome = waiting.get();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().text(), "审批已过期");
  EXPECT_EQ(text("SELECT status FROM approvals"), "cancelled");
  EXPECT_EQ(recorded_.events().back().payload["status"], "cancelled");
  EXPECT_EQ(resolve_pending_approval(waiters_, conversation_, approval_id(), {true, nullptr}).error().text(),
            "审批不存在、已处理或已过期");
}

TEST_F(Approvals, CancellationEndsTheWait) {
  std::stop_source stop;
  auto waiting = start_wait(request(), stop.get_token());
  stop.request_stop();
  auto outcome = waiting.get();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind(), ErrorKind::Cancelled);
  // A cancelled wait leaves the same row status as an expired one; the returned error tells the
  // two apart.
  EXPECT_EQ(text("SELECT status FROM approvals"), "cancelled");
}

// An answer that is taken while the waiting side is already handling a cancellation is the one
// that counts: the user was told it succeeded.
TEST_F(Approvals, AnAnswerTakenDuringACancellationIsHonoured) {
  std::stop_source stop;
  // Starts as a failure, so the test cannot pass if the hook never runs.
  Status answered = fail(AppError::other("not answered"));
  set_approval_wake_hook([&](const std::string& id) {
    answered = resolve_pending_approval(waiters_, conversation_, id, ApprovalResponse{true, nullptr});
  });
  auto waiting = start_wait(request(), stop.get_token());
  stop.request_stop();
  // get() must return before answered is read, because the hook writes it while the wait is being
  // ended.
  auto outcome = waiting.get();
  ASSERT_TRUE(answered) << answered.error().display();
  ASSERT_TRUE(outcome) << outcome.error().display();
  EXPECT_EQ(text("SELECT status FROM approvals"), "approved");
}

// After the waiting side decided on expiry, an answer is refused instead of being reported as
// taken and then dropped.
TEST_F(Approvals, AnAnswerAfterTheDecisionIsRefused) {
  auto waiting = start_wait(request(), {}, std::chrono::milliseconds(20));
  // Waiting for the result first guarantees that the expiry has been decided before the late
  // answer is sent.
  ASSERT_FALSE(waiting.get());
  auto late = resolve_pending_approval(waiters_, conversation_, approval_id(), ApprovalResponse{true, nullptr});
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind(), ErrorKind::NotFound);
}

// A status another writer set first (a released plan rejects its approval) decides, and the
// answer that arrives afterwards does not make the tool run.
TEST_F(Approvals, AStatusSetFirstByAnotherWriterDecides) {
  auto waiting = start_wait(request());
  // The row changes behind the waiter's back while its entry stays registered. The answer below is
  // therefore still taken, yet the stored status decides and the call is denied.
  exec("UPDATE approvals SET status='rejected' WHERE status='pending'");
  ASSERT_TRUE(resolve_pending_approval(waiters_, conversation_, approval_id(), ApprovalResponse{true, nullptr}));
  auto outcome = waiting.get();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().text(), "用户拒绝了此操作");
  EXPECT_EQ(text("SELECT status FROM approvals"), "rejected");
  // The tool call keeps "pending": the waiting side did not set the status itself, so it leaves
  // this column alone. It still reports the rejected status in its event.
  EXPECT_EQ(text("SELECT approval_status FROM tool_calls"), "pending");
  EXPECT_EQ(recorded_.events().back().payload["status"], "rejected");
}

TEST_F(Approvals, QuestionnaireAnswersAreNormalisedAndARejectionClearsThem) {
  const nlohmann::json preview = {{"questions", nlohmann::json::array({{{"question", "名字"}, {"options", {"A"}}}})}};
  auto waiting = start_wait(request("ask_user", preview));
  // The answer is a string holding JSON text. Its one entry is blank after trimming, so it is
  // refused, and the wait stays open for the next answer, where " A " is stored as "A".
  auto refused = resolve_pending_approval(waiters_, conversation_, approval_id(), ApprovalResponse{true, "[\"  \"]"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "回答不能为空或包含空字符");
  ASSERT_TRUE(resolve_pending_approval(waiters_, conversation_, approval_id(), ApprovalResponse{true, "[\" A \"]"}));
  auto outcome = waiting.get();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->answer, nlohmann::json::array({"A"}));

  auto rejected = start_wait(request("ask_user", preview));
  ASSERT_TRUE(resolve_pending_approval(waiters_, conversation_, approval_id(), ApprovalResponse{false, "x"}));
  auto rejection = rejected.get();
  // Unlike install_mod, a rejected ask_user call returns a value instead of an error, and the
  // answer "x" sent with the rejection is dropped.
  ASSERT_TRUE(rejection);
  EXPECT_TRUE(rejection->answer.is_null());
  EXPECT_EQ(text("SELECT approval_status FROM tool_calls"), "rejected");
}

// An empty error marks a case that must be accepted.
struct AnswerCase {
  std::string name;
  nlohmann::json answer;
  nlohmann::json normalised;  // null: refused with `error`
  std::string error;
};

class QuestionListAnswers : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(QuestionListAnswers, FollowTheQuestions) {
  // Three questions, of which the second accepts several choices. So [" A ","b",null] becomes
  // ["A",["b"],null]: texts are trimmed, a lone choice is wrapped in a list and null stays null
  // for a question left open.
  const QuestionListForm form{{false, true, false}};
  auto checked = validate_questionnaire_answer(form, GetParam().answer, kFallbackAnswerLimit);
  if (GetParam().error.empty()) {
    ASSERT_TRUE(checked) << checked.error().display();
    EXPECT_EQ(*checked, GetParam().normalised);
  } else {
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().text(), GetParam().error);
  }
}

const std::string kLong = std::string(kQuestionListAnswerText);

// Choices are compared after trimming, so "x" and " x " count as a repeat. A list must have one
// entry per question, an empty choice list is no answer, and a list is refused where a single
// answer is expected.
INSTANTIATE_TEST_SUITE_P(
    Cases, QuestionListAnswers,
    ::testing::Values(AnswerCase{"Normalised", R"([" A ","b",null])", nlohmann::json::parse(R"(["A",["b"],null])"), ""},
                      AnswerCase{"EmptyChoiceList", R"(["a",[],null])", nullptr, kLong},
                      AnswerCase{"RepeatedChoice", R"(["a",["x"," x "],null])", nullptr, "同一题的多选回答不能重复"},
                      AnswerCase{"TooShort", R"(["a","b"])", nullptr, kLong},
                      AnswerCase{"ListForSingleAnswer", R"([["a"],"b",null])", nullptr, kLong},
                      AnswerCase{"NotAString", 3, nullptr, kLong}),
    [](const auto& info) { return info.param.name; });

TEST(FreeTextAnswers, AreTrimmedAndMustBeText) {
  EXPECT_EQ(*validate_questionnaire_answer(FreeTextForm{}, " hello ", kFallbackAnswerLimit), "hello");
  EXPECT_EQ(validate_questionnaire_answer(FreeTextForm{}, "   ", kFallbackAnswerLimit).error().text(),
            "回答不能为空或包含空字符");
  EXPECT_EQ(validate_questionnaire_answer(FreeTextForm{}, 5, kFallbackAnswerLimit).error().text(), "请提交文本回答");
  // Four characters against a limit of 3 are refused, with a text about memory.
  EXPECT_EQ(validate_questionnaire_answer(FreeTextForm{}, "abcd", 3).error().text(), "可用内存不足以处理此回答");
}

TEST(AnswerForms, ComeFromThePreview) {
  EXPECT_TRUE(std::holds_alternative<FreeTextForm>(answer_form_from_preview({{"question", "x"}})));
  // The first question accepts several because its text says 可多选. The second has the string "yes"
  // where a boolean belongs, which does not switch it on, and the third, whose one option is
  // blank, stays single as well.
  const auto form = answer_form_from_preview(nlohmann::json::parse(
      R"({"questions":[{"question":"选哪些（可多选）","options":["a"]},{"question":"x","options":["a"],"multiSelect":"yes"},{"question":"多选","options":[" "]}]})"));
  EXPECT_EQ(std::get<QuestionListForm>(form).accepts_several, (std::vector<bool>{true, false, false}));
}

}  // namespace
}  // namespace vlm::agent::testing
