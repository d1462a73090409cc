// Folding older history into a stored summary: the transcript, the summary requests against the
// chat-completions fake, the checkpoint, and where the budget rule cuts.
#include <gtest/gtest.h>

#include "agent/context/compaction.hpp"
#include "agent/runtime/agent_fixture.hpp"
#include "agent/store/messages.hpp"
#include "core/json/value.hpp"
#include "core/util/utf8.hpp"
#include "fakes/chat_completions_fake.hpp"
#include "model/client/model_client.hpp"

namespace vlm::agent::testing {
namespace {

using vlm::testing::ChatCompletionsFake;

// Drives history folding from stored messages to a shortened turn context, with a local fake
// playing the model. Replies are queued before the call and served in that order, and the recorded
// requests then show what was summarised and how many calls it took. The lower-level tests pass a
// transcript straight to compact_turn_context; the folding tests store messages, build a context
// from them and let assemble_turn_context rewrite both that context and the conversation's
// checkpoint. The helper here reads the last message of a request, which is where a summary
// request carries its transcript.
std::string user_content(const vlm::testing::RecordedRequest& request) {
  const auto body = nlohmann::json::parse(request.body);
  return body["messages"].back()["content"].get<std::string>();
}

TEST(TranscriptRecord, KeepsTheTextPartsOfAPartsMessageAndAnyOtherMessageWhole) {
  // With an array as content, the record is rebuilt from role and the text parts alone, so the
  // name field and the image between a and b both disappear while the order of the texts stays.
  const auto parts = nlohmann::json::parse(
      R"({"role":"user","name":"x","content":[{"type":"text","text":"a"},{"type":"image_url","image_url":{"url":"data:"}},{"type":"text","text":"b"}]})");
  EXPECT_EQ(transcript_record(parts),
            nlohmann::json::parse(R"({"role":"user","content":[{"type":"text","text":"a"},{"type":"text","text":"b"}]})"));
  // A missing role becomes null and a message made only of images keeps an empty content array, so
  // the record has the same two keys whatever the input lacked.
  EXPECT_EQ(transcript_record(nlohmann::json::parse(R"({"content":[{"type":"image_url"}]})")),
            nlohmann::json::parse(R"({"role":null,"content":[]})"));
  // String content takes the other path: the message passes through untouched, which is what keeps
  // tool_calls in the transcript even when the text is empty.
  const auto call = nlohmann::json::parse(R"({"role":"assistant","content":"","tool_calls":[{"id":"c"}]})");
  EXPECT_EQ(transcript_record(call), call);
}

TEST(EvidenceNote, ASecondNoteReplacesTheFirst) {
  // The context starts as the system message plus one note, because the evidence holds an earlier
  // text. The current text, "now", is left out of this first note.
  TurnContext context = new_turn_context("sys", std::nullopt, {}, LanguageEvidence{"en", {"earlier"}, "now"});
  ASSERT_TRUE(context.has_evidence_note);
  ASSERT_EQ(context.messages.size(), 2u);
  EXPECT_EQ(context.messages[1]["content"].get<std::string>().find("now"), std::string::npos);
  // Passing true brings the current text into the note. The size stays at 2 because the message at
  // index 1 is overwritten; appending instead would leave two notes that disagree.
  set_language_evidence_note(context, true);
  ASSERT_EQ(context.messages.size(), 2u);
  EXPECT_NE(context.messages[1]["content"].get<std::string>().find("now"), std::string::npos);
  // A language alone, with no earlier and no current text, produces no note, so the system message
  // stands by itself.
  TurnContext bare = new_turn_context("sys", std::nullopt, {}, LanguageEvidence{"en", {}, std::nullopt});
  EXPECT_FALSE(bare.has_evidence_note);
  EXPECT_EQ(bare.messages.size(), 1u);
}

class Summaries : public ::testing::Test {
 protected:
  void SetUp() override {
    // The replacement returns at once instead of sleeping, so a retry inside the model client
    // costs the test no real time.
    set_retry_sleeper([](std::chrono::milliseconds, std::stop_token) { return true; });
  }
  // The sleeper is installed through a free function and would outlive the fixture, so it is taken
  // out again for the tests that follow.
  void TearDown() override { set_retry_sleeper(nullptr); }
  // A budget of nullopt leaves the segment size without a token ceiling; the tests that need
  // several segments pass 1000.
  TurnModelSettings settings(std::optional<std::uint64_t> budget) {
    return TurnModelSettings{.endpoint = {fake_.base_url(), "m", std::nullopt, std::nullopt}, .context_budget = budget};
  }
  ChatCompletionsFake fake_;
  LanguageEvidence evidence_{"zh-CN", {}, std::nullopt};
};

TEST_F(Summaries, AShortTranscriptIsSummarisedInOneRequest) {
  // The reply arrives as two pieces, and the summary is their concatenation, including the space
  // that ends the first piece.
  fake_.push(ChatCompletionsFake::text_reply({"要点 ", "一"}));
  auto summary = compact_turn_context(settings(std::nullopt), "{\"role\":\"user\"}\n", evidence_);
  ASSERT_TRUE(summary) << summary.error().display();
  EXPECT_EQ(*summary, "要点 一");
  const auto requests = fake_.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto body = nlohmann::json::parse(requests[0].body);
  // A summary request offers no tools, which is also how other tests tell it apart from an
  // ordinary turn request.
  EXPECT_FALSE(body.contains("tools"));
  EXPECT_EQ(body["messages"].size(), 2u);
  EXPECT_TRUE(body["messages"][0]["content"].get<std::string>().starts_with("Merge the prior summary and the next"));
  // evidence_ has neither earlier nor current text, and in that state the instruction has to
  // contain this sentence.
  EXPECT_NE(body["messages"][0]["content"].get<std::string>().find(kNoTypedTextSentence), std::string::npos);
  // The first segment has no summary before it, so the transcript is sent bare, without the "Prior
  // summary" heading.
  EXPECT_EQ(user_content(requests[0]), "{\"role\":\"user\"}\n");
}

TEST_F(Summaries, ALongTranscriptGoesInSegmentsThatNeverSplitACharacter) {
  // 2 000 three-byte characters with spaces: over the 800-token ceiling of a 1000-token budget.
  std::string transcript;
  // A space follows every seventh character, 286 in all, which makes 2000 * 3 + 286 = 6286 bytes.
  // That exceeds the 4000 bytes checked per segment, so one request cannot hold it.
  for (int i = 0; i < 2000; ++i) transcript += i % 7 == 0 ? "界 " : "界";
  // The number of segments is not fixed here, so more replies are queued than are needed.
  // Numbering them lets the checks below tell which summary was carried into which request.
  for (int i = 0; i < 40; ++i) fake_.push(ChatCompletionsFake::text_reply({"S" + std::to_string(i)}));
  auto summary = compact_turn_context(settings(1000), transcript, evidence_);
  ASSERT_TRUE(summary) << summary.error().display();
  const auto requests = fake_.requests();
  ASSERT_GE(requests.size(), 2u);
  // The result is the reply to the last request, not a join of all replies: with three requests it
  // would be S2, since S0 and S1 were already fed forward.
  EXPECT_EQ(*summary, "S" + std::to_string(requests.size() - 1));
  std::string joined;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const std::string content = user_content(requests[i]);
    std::string segment = content;
    if (i > 0) {
      // Each later request leads with the reply to the one before it, so request 1 carries S0.
      // Stripping this head leaves the raw segment for the size and joining checks.
      const std::string head = "Prior summary:\nS" + std::to_string(i - 1) + "\n\nNext transcript segment:\n";
      ASSERT_TRUE(content.starts_with(head)) << content.substr(0, 80);
      segment = content.substr(head.size());
    }
    EXPECT_LE(segment.size(), 4000u);
    // A cut inside one of the three-byte characters would leave a broken sequence at the end of
    // one segment and at the start of the next.
    EXPECT_TRUE(util::is_valid_utf8(segment)) << "request " << i;
    joined += segment;
  }
  // Joined again, the segments must equal the input byte for byte, so no space at a cut is trimmed
  // and no text is sent twice.
  EXPECT_EQ(joined, transcript);
}

TEST_F(Summaries, ASegmentRefusedAsTooLongIsHalved) {
  const std::string transcript(600, 'x');
  // The first request carries all 600 bytes and is refused. The segment is then cut into 300 and
  // 300, which accounts for three requests in total.
  fake_.push(ChatCompletionsFake::context_length_error());
  fake_.push(ChatCompletionsFake::text_reply({"A"}));
  fake_.push(ChatCompletionsFake::text_reply({"B"}));
  auto summary = compact_turn_context(settings(std::nullopt), transcript, evidence_);
  ASSERT_TRUE(summary) << summary.error().display();
  EXPECT_EQ(*summary, "B");
  const auto requests = fake_.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(user_content(requests[0]), transcript);
  EXPECT_EQ(user_content(requests[1]), std::string(300, 'x'));
  // The second half is summarised on top of "A", so the final "B" stands for the whole transcript
  // even though it is the only reply returned.
  EXPECT_EQ(user_content(requests[2]), "Prior summary:\nA\n\nNext transcript segment:\n" + std::string(300, 'x'));
}

// One scripted reply and the kind of error it must turn into. The label doubles as the test's
// name, so it has to be unique and made of letters and digits.
struct BadSummaryCase {
  std::string label;
  vlm::testing::ScriptedReply reply;
  ErrorKind kind;
};

class BadSummaries : public Summaries, public ::testing::WithParamInterface<BadSummaryCase> {};

TEST_P(BadSummaries, FailTheFold) {
  fake_.push(GetParam().reply);
  // At two bytes the transcript is too small to be halved, so a context-length refusal comes back
  // as the error here, unlike with the 600-byte transcript above.
  auto summary = compact_turn_context(settings(std::nullopt), "t\n", evidence_);
  ASSERT_FALSE(summary);
  EXPECT_EQ(summary.error().kind(), GetParam().kind);
  // Three of the cases share ErrorKind::Other, so the label is needed to pick out the one whose
  // exact text is checked.
  if (GetParam().kind == ErrorKind::Other && GetParam().label == "Blank") {
    EXPECT_EQ(summary.error().text(), kBadSummaryText);
  }
}

// Blank joins to whitespace only, and CutShort has usable text but ends with the finish reason
// "length"; both are refused, so a partial summary cannot replace real history.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadSummaries,
    ::testing::Values(BadSummaryCase{"Blank", ChatCompletionsFake::text_reply({" \n ", "\t"}), ErrorKind::Other},
                      BadSummaryCase{"CutShort", ChatCompletionsFake::text_reply({"half"}, "length"), ErrorKind::Other},
                      BadSummaryCase{"SmallSegmentTooLong", ChatCompletionsFake::context_length_error(),
                                     ErrorKind::ContextLength},
                      BadSummaryCase{"ServiceError", ChatCompletionsFake::error_reply(503, "busy"), ErrorKind::Other}),
    [](const ::testing::TestParamInfo<BadSummaryCase>& info) { return info.param.label; });

// ---- folding a turn's context ----

class Folding : public AgentDb {
 protected:
  void SetUp() override {
    set_retry_sleeper([](std::chrono::milliseconds, std::stop_token) { return true; });
    conversation_ = new_conversation();
  }
  void TearDown() override { set_retry_sleeper(nullptr); }

  // The turn's context built from what is stored, as a turn start builds it.
  TurnContext stored_context() {
    // Loading returns the stored summary, if there is one, together with the messages after its
    // checkpoint. A failure throws, because a gtest ASSERT cannot be used in a function that
    // returns a value.
    auto history = load_model_history(db_, conversation_);
    if (!history) throw std::runtime_error(history.error().display());
    return new_turn_context("sys", history->summary, std::move(history->messages), LanguageEvidence{"en", {}, std::nullopt});
  }
  TurnModelSettings settings(std::optional<std::uint64_t> budget = std::nullopt) {
    return TurnModelSettings{.endpoint = {fake_.base_url(), "m", std::nullopt, std::nullopt}, .context_budget = budget};
  }
  std::vector<std::string> roles(const TurnContext& context) {
    std::vector<std::string> out;
    for (const auto& message : context.messages) out.push_back(message["role"].get<std::string>());
    return out;
  }

  ChatCompletionsFake fake_;
  std::string conversation_;
};

TEST_F(Folding, AFreshRequestStaysWordForWordAfterTheSummaryOfWhatCameBefore) {
  add_message(conversation_, {.role = "user", .content = "first"});
  // This id is kept because the answer is the last message to be folded, and the checkpoint has to
  // name exactly that row.
  const auto answer = add_message(conversation_, {.role = "assistant", .content = "one"});
  add_message(conversation_, {.role = "user", .content = "second"});
  TurnContext context = stored_context();
  fake_.push(ChatCompletionsFake::text_reply({"earlier: first/one"}));
  // Unforced and without a budget, the cut falls just before the latest user message: first and
  // one are folded, second is kept. A result of true says the context was rewritten.
  auto compacted = assemble_turn_context(db_, conversation_, settings(), context, false);
  ASSERT_TRUE(compacted) << compacted.error().display();
  EXPECT_TRUE(*compacted);
  EXPECT_EQ(roles(context), (std::vector<std::string>{"system", "assistant", "user"}));
  EXPECT_EQ(context.messages[1], summary_message("earlier: first/one"));
  EXPECT_EQ(context.messages[2]["content"], "second");
  // The summary is no stored message and so has no id, while the kept request still points at its
  // row; messages and message_ids must stay aligned by index.
  EXPECT_EQ(context.message_ids[1], std::nullopt);
  EXPECT_TRUE(context.message_ids[2].has_value());
  // The transcript is one JSON object per line, each line closed by a newline, with the keys in
  // sorted order as nlohmann::json writes them.
  EXPECT_EQ(user_content(fake_.requests().at(0)),
            "{\"content\":\"first\",\"role\":\"user\"}\n{\"content\":\"one\",\"role\":\"assistant\"}\n");
  EXPECT_EQ(text("SELECT task_summary FROM conversations WHERE id=?1", {conversation_}), "earlier: first/one");
  EXPECT_EQ(text("SELECT context_summary_through_message_id FROM conversations WHERE id=?1", {conversation_}), answer);

  // The next turn starts from the checkpoint.
  add_message(conversation_, {.role = "assistant", .content = "two"});
  // Loading anew gives the summary plus the rows after the checkpoint, here second and two, with
  // no further model request.
  const TurnContext next = stored_context();
  EXPECT_EQ(roles(next), (std::vector<std::string>{"system", "assistant", "user", "assistant"}));
  EXPECT_EQ(next.messages[1], summary_message("earlier: first/one"));
  EXPECT_EQ(next.messages[2]["content"], "second");
}

TEST_F(Folding, AForcedFoldTakesEverythingAndPutsTheRequestBackAfterTheSummary) {
  add_message(conversation_, {.role = "user", .content = "first"});
  add_message(conversation_, {.role = "user", .content = "now"});
  const auto call = add_message(
      conversation_, {.role = "assistant", .content = "", .tool_calls = nlohmann::json::array({wire_call("c1", "t")})});
  const auto result = add_message(conversation_, {.role = "tool", .content = "{}", .tool_call_id = "c1"});
  TurnContext context = stored_context();
  fake_.push(ChatCompletionsFake::text_reply({"all of it"}));
  // Forcing moves the cut past the tool result, so the request, its call and the result all go
  // into the summary, and the request's text is then put back behind it.
  auto compacted = assemble_turn_context(db_, conversation_, settings(), context, true);
  ASSERT_TRUE(compacted) << compacted.error().display();
  EXPECT_TRUE(*compacted);
  EXPECT_EQ(roles(context), (std::vector<std::string>{"system", "assistant", "user"}));
  EXPECT_EQ(context.messages.back()["content"], "now");
  // The checkpoint names the newest row although "now" is in the context again, so the stored mark
  // covers the request as well.
  EXPECT_EQ(text("SELECT context_summary_through_message_id FROM conversations WHERE id=?1", {conversation_}), result);
  (void)call;
}

TEST_F(Folding, NothingStoredToFoldChangesNothing) {
  add_message(conversation_, {.role = "user", .content = "only"});
  TurnContext context = stored_context();
  const auto before = context.messages;
  // With a single request there is no earlier history, and forcing does not change that: both
  // calls succeed, return false and send nothing to the model.
  for (const bool forced : {false, true}) {
    auto compacted = assemble_turn_context(db_, conversation_, settings(1000), context, forced);
    ASSERT_TRUE(compacted);
    EXPECT_FALSE(*compacted);
  }
  EXPECT_EQ(context.messages, before);
  EXPECT_TRUE(fake_.requests().empty());
}

TEST_F(Folding, AFailedSummaryOrAVanishedCheckpointLeavesEverythingAsItWas) {
  add_message(conversation_, {.role = "user", .content = "first"});
  const auto answer = add_message(conversation_, {.role = "assistant", .content = "one"});
  add_message(conversation_, {.role = "user", .content = "second"});
  TurnContext context = stored_context();
  const auto before = context.messages;
  // Two spaces count as a blank summary. The error has to surface before the context or the
  // conversation row is touched.
  fake_.push(ChatCompletionsFake::text_reply({"  "}));
  auto compacted = assemble_turn_context(db_, conversation_, settings(), context, false);
  ASSERT_FALSE(compacted);
  EXPECT_EQ(compacted.error(), AppError::other(std::string(kBadSummaryText)));
  EXPECT_EQ(context.messages, before);
  EXPECT_EQ(text("SELECT task_summary FROM conversations WHERE id=?1", {conversation_}), "<null>");

  // Removing the row that would become the checkpoint lets the summary request succeed but makes
  // storing it fail. The context may therefore change only after the checkpoint is written.
  exec("DELETE FROM messages WHERE id=?1", {answer});
  fake_.push(ChatCompletionsFake::text_reply({"summary"}));
  compacted = assemble_turn_context(db_, conversation_, settings(), context, false);
  ASSERT_FALSE(compacted);
  EXPECT_EQ(compacted.error(), AppError::not_found("会话或消息"));
  EXPECT_EQ(context.messages, before);
}

TEST_F(Folding, UnderABudgetTheLastToolRoundIsKeptWhenTheWholeRequestDoesNotFit) {
  add_message(conversation_, {.role = "user", .content = "old request"});
  add_message(conversation_, {.role = "assistant", .content = "old answer"});
  add_message(conversation_, {.role = "user", .content = "now"});
  std::string long_answer;
  // 1500 characters of three bytes make 4500 bytes, too much to keep under the budget of 1000, so
  // the part after the request cannot stay whole.
  for (int i = 0; i < 1500; ++i) long_answer += "界";
  add_message(conversation_, {.role = "assistant", .content = long_answer});
  add_message(conversation_,
              {.role = "assistant", .content = "", .tool_calls = nlohmann::json::array({wire_call("c1", "t")})});
  add_message(conversation_, {.role = "tool", .content = "{}", .tool_call_id = "c1"});
  TurnContext context = stored_context();
  // The long answer takes several summary segments under this budget.
  for (int i = 0; i < 30; ++i) fake_.push(ChatCompletionsFake::text_reply({"S"}));
  auto compacted = assemble_turn_context(db_, conversation_, settings(1000), context, false);
  ASSERT_TRUE(compacted) << compacted.error().display();
  EXPECT_TRUE(*compacted);
  // The long answer is folded; the request comes back right after the summary.
  EXPECT_EQ(roles(context), (std::vector<std::string>{"system", "assistant", "user", "assistant", "tool"}));
  EXPECT_EQ(context.messages[1], summary_message("S"));
  EXPECT_EQ(context.messages[2]["content"], "now");
  // Index 3 is the tool call, not the long answer. Call and result are kept as a pair, since a
  // tool message has to follow the assistant message that made the call.
  EXPECT_TRUE(context.messages[3].contains("tool_calls"));
}

}  // namespace
}  // namespace vlm::agent::testing
