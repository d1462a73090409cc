// The model client against the chat-completions fake on 127.0.0.1.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fakes/chat_completions_fake.hpp"
#include "model/client/model_client.hpp"
#include "web/http/reply_memory.hpp"

#include <mutex>
#include <ostream>
#include <thread>

namespace vlm::agent {
namespace {

using vlm::testing::ChatCompletionsFake;
using vlm::testing::ToolCallPiece;

class ModelClient : public ::testing::Test {
 protected:
  // Replaces the wait between attempts with one that records the delay and returns at once, so the
  // retry tests take no real time. With stop_after_delays_ set to n, the nth recorded delay also
  // requests a stop on stop_.
  void SetUp() override {
    set_retry_sleeper([this](std::chrono::milliseconds delay, std::stop_token) {
      std::lock_guard lock(delays_mutex_);
      delays_.push_back(delay);
      if (stop_after_delays_ && delays_.size() >= *stop_after_delays_) stop_.request_stop();
      return true;
    });
  }
  // The sleeper captures this, so it must be removed before the fixture is destroyed.
  void TearDown() override { set_retry_sleeper(nullptr); }

  ModelEndpoint endpoint(std::optional<std::string> key = std::nullopt) {
    // The extra slashes make the calls that use this endpoint depend on the client trimming the
    // base URL before it appends the request path.
    return ModelEndpoint{fake_.base_url() + "///", "m", std::move(key), std::nullopt};
  }
  Result<ModelReply> call(const ModelEndpoint& target, std::stop_token cancel = {}) {
    const ReplyHooks hooks{.on_delta =
                               [this](std::string_view text, std::string_view reasoning) {
                                 // Each delta is logged as text, a bar, then reasoning, so "Hel|"
                                 // is a piece of text with no reasoning. A reset goes into the
                                 // same list, which lets a test check the order of both.
                                 pieces_.push_back(std::string(text) + "|" + std::string(reasoning));
                                 return Status{};
                               },
                           .on_reset =
                               [this] {
                                 pieces_.push_back("<reset>");
                                 return Status{};
                               }};
    return request_model_reply(target, nlohmann::json::array({{{"role", "user"}, {"content", "x"}}}),
                               nlohmann::json::array(), cancel, hooks);
  }

  ChatCompletionsFake fake_;
  std::vector<std::string> pieces_;
  std::mutex delays_mutex_;
  std::vector<std::chrono::milliseconds> delays_;
  // While this is empty the sleeper never requests a stop.
  std::optional<std::size_t> stop_after_delays_;
  std::stop_source stop_;
};

TEST_F(ModelClient, StreamsAReplyAndSendsTheRequestTheServiceExpects) {
  fake_.push(ChatCompletionsFake::text_reply({"first"}));
  fake_.push(ChatCompletionsFake::text_reply({"Hel", "lo"}));
  // The first call uses the base URL as it is and the second adds trailing slashes; the loop below
  // expects the same request from both.
  ASSERT_TRUE(call(ModelEndpoint{fake_.base_url(), "m", std::nullopt, std::nullopt}));
  pieces_.clear();
  auto reply = call(endpoint());
  ASSERT_TRUE(reply) << reply.error().display();
  EXPECT_EQ(reply->text, "Hello");
  EXPECT_EQ(reply->finish_reason, "stop");
  EXPECT_EQ((*reply->usage)["completion_tokens"], 2);
  EXPECT_EQ(pieces_, (std::vector<std::string>{"Hel|", "lo|"}));
  const auto requests = fake_.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& request : requests) {
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/v1/chat/completions");
    EXPECT_EQ(request.headers.at("accept"), "text/event-stream");
    EXPECT_EQ(request.headers.at("content-type"), "application/json");
    EXPECT_FALSE(request.headers.contains("authorization"));
    EXPECT_FALSE(request.headers.contains("user-agent"));
    // The body is compared as text, so the order of the keys counts. Within the message, content
    // precedes role because nlohmann::json sorts object keys. The empty tools array passed by
    // call() must leave no tools key behind.
    EXPECT_EQ(
        request.body,
        R"({"model":"m","messages":[{"content":"x","role":"user"}],"stream":true,"stream_options":{"include_usage":true}})");
  }
}

TEST_F(ModelClient, AssemblesToolCallPiecesByIndex) {
  // Both pieces carry index 0 and so form one call. The name is joined from "rea" and "d_file",
  // the id stays at the first value "a" although the second piece brings "b", and the absent
  // arguments of the first piece add nothing.
  fake_.push(ChatCompletionsFake::tool_calls_reply(
      {ToolCallPiece{0, "a", "rea", std::nullopt}, ToolCallPiece{0, "b", "d_file", "{}"}}));
  auto reply = call(endpoint());
  ASSERT_TRUE(reply) << reply.error().display();
  ASSERT_EQ(reply->tool_calls.size(), 1u);
  EXPECT_EQ(reply->tool_calls.at(0).id, "a");
  EXPECT_EQ(reply->tool_calls.at(0).name, "read_file");
  EXPECT_EQ(reply->tool_calls.at(0).arguments, "{}");
}

struct FailureCase {
  std::string name;
  vlm::testing::ScriptedReply reply;
  ErrorKind kind;
  std::string text_start;
};

// Combines the ModelClient fixture with a parameter, so these cases get the same fake and the same
// recording sleeper.
class ModelClientFailures : public ModelClient, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(ModelClientFailures, EndTheCallWithoutARetry) {
  fake_.push(GetParam().reply);
  auto reply = call(endpoint());
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().kind(), GetParam().kind);
  EXPECT_TRUE(reply.error().text().starts_with(GetParam().text_start)) << reply.error().text();
  // One request means no second attempt. Only one reply is queued, and even the 503 case must end
  // here, unlike a refused connection, which is tried again.
  EXPECT_EQ(fake_.requests().size(), 1u);
}

vlm::testing::ScriptedReply html_reply() {
  vlm::testing::ScriptedReply reply;
  reply.content_type = "text/html";
  reply.body = "<html></html>";
  return reply;
}

// LengthFinish is the case where the stream itself arrives complete with status 200: the finish
// reason alone turns it into an error. The names become part of the test names, so they must be
// unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, ModelClientFailures,
    ::testing::Values(FailureCase{"ContextLength400", ChatCompletionsFake::context_length_error(400),
                                  ErrorKind::ContextLength, "模型服务请求失败 (HTTP 400)\n"},
                      FailureCase{"ContextLength413", ChatCompletionsFake::context_length_error(413),
                                  ErrorKind::ContextLength, "模型服务请求失败 (HTTP 413)"},
                      FailureCase{"Unavailable503", ChatCompletionsFake::error_reply(503, "busy"), ErrorKind::Other,
                                  "模型服务请求失败 (HTTP 503)\nbusy"},
                      FailureCase{"WrongContentType", html_reply(), ErrorKind::Other,
                                  "模型服务未返回 SSE 流 (HTTP 200, Content-Type = text/html)"},
                      FailureCase{"LengthFinish", ChatCompletionsFake::text_reply({"x"}, "length"), ErrorKind::Other,
                                  "无效输入: 模型回复未完整结束，工具不会执行 (finish_reason = length)"}),
    [](const auto& info) { return info.param.name; });

// A stream as the service wrote it, byte for byte: `head`, then the text piece "A" (its line as
// `a_line` writes it), the finish, the usage and the end marker.
struct RawStreamCase {
  std::string name;
  // Sent unchanged before a_line, so it needs its own line end. A head that ends in a single line
  // feed puts its fields into the same event as the data line.
  std::string head;
  // Holds no final line feeds; the test adds the two that end the event.
  std::string a_line;
  // The reply text, or empty when the call fails with Invalid "SSE UTF-8 无效".
  std::string text;
};

// GoogleTest finds this by argument lookup and prints the case name instead of a dump of the
// struct's bytes.
void PrintTo(const RawStreamCase& c, std::ostream* out) { *out << c.name; }

class ModelClientRawStreams : public ModelClient, public ::testing::WithParamInterface<RawStreamCase> {};

TEST_P(ModelClientRawStreams, AreReadLineFeedByLineFeed) {
  const auto& c = GetParam();
  vlm::testing::ScriptedReply raw;
  raw.body = c.head + c.a_line + "\n\n";
  for (const auto& event :
       {ChatCompletionsFake::finish_event("stop"), ChatCompletionsFake::usage_event(3, 1), std::string("[DONE]")}) {
    *raw.body += "data: " + event + "\n\n";
  }
  fake_.push(raw);
  auto reply = call(endpoint());
  // Checked before the branch because it holds for both outcomes: a stream with invalid UTF-8 is
  // not requested again either.
  EXPECT_EQ(fake_.requests().size(), 1u);
  if (c.text.empty()) {
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().text(), "无效输入: SSE UTF-8 无效");
    // The invalid byte comes ahead of the text piece, so the call must fail before a delta reaches
    // the hooks.
    EXPECT_TRUE(pieces_.empty());
    return;
  }
  ASSERT_TRUE(reply) << reply.error().display();
  EXPECT_EQ(reply->text, c.text);
  EXPECT_EQ(reply->finish_reason, "stop");
}

std::string a_event() { return ChatCompletionsFake::delta_event("A"); }
// The same event with a carriage return as white space inside its JSON.
std::string a_event_with_carriage_return() {
  std::string event = a_event();
  // JSON allows a carriage return between tokens. A reader that took a lone one as a line end
  // would cut the event in two here.
  event.insert(event.find("["), "\r");
  return event;
}

// In the second case a_line ends in two carriage returns and the test adds two line feeds, so the
// data line closes with CR CR LF and the next line is empty. In the last case the byte 0xFF, which
// can't occur in UTF-8, sits in a comment line, and the call must fail all the same.
INSTANTIATE_TEST_SUITE_P(
    Cases, ModelClientRawStreams,
    ::testing::Values(RawStreamCase{"LineFeeds", "", "data: " + a_event(), "A"},
                      RawStreamCase{"CarriageReturnLineFeedsAndTrailingCarriageReturns", ": hello\r\n\r\n",
                                    "data: " + a_event() + "\r\r", "A"},
                      RawStreamCase{"ACarriageReturnInsideTheJsonEndsNoLine", "", "data: " + a_event_with_carriage_return(),
                                    "A"},
                      RawStreamCase{"ABareDataLineIsPassedOver", "data\n\ndata\n", "data: " + a_event(), "A"},
                      RawStreamCase{"EventNamesIdsAndRetryHintsArePassedOver", "event: delta\nid: 1\nretry: 5\n",
                                    "data: " + a_event(), "A"},
                      RawStreamCase{"InvalidUtf8InACommentEndsTheCall", ": \xff\n\n", "data: " + a_event(), ""}),
    [](const auto& info) { return info.param.name; });

TEST_F(ModelClient, TwoBrokenStreamsAreFollowedByAPlainRequest) {
  const auto broken = ChatCompletionsFake::broken_stream();
  fake_.push(broken);
  fake_.push(broken);
  fake_.push(ChatCompletionsFake::plain_json_reply(
      R"({"choices":[{"index":0,"finish_reason":"stop","message":{"role":"assistant","content":"whole"}}]})"));
  auto reply = call(endpoint());
  ASSERT_TRUE(reply) << reply.error().display();
  EXPECT_EQ(reply->text, "whole");
  const auto requests = fake_.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[2].headers.at("accept"), "application/json");
  EXPECT_NE(requests[2].body.find(R"("stream":false)"), std::string::npos);
  // Each broken stream delivers "par" before it fails, and the reset after it tells the receiver
  // to drop that text. The plain reply then arrives through the same delta hook as a single piece,
  // so a receiver needs no separate path for it.
  EXPECT_EQ(pieces_, (std::vector<std::string>{"par|", "<reset>", "par|", "<reset>", "whole|"}));
}

TEST_F(ModelClient, ARefusedReplyShowsItsBodyWithoutTheKey) {
  // The key contains a quote, so inside the JSON body it appears with a backslash before that
  // quote. Searching for the raw key alone would miss it. The expected text also shows the body
  // indented.
  fake_.push(ChatCompletionsFake::error_reply(500, R"({"error":{"message":"upstream sk-\"q failed"}})"));
  auto refused = call(endpoint("sk-\"q"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::Other);
  EXPECT_EQ(refused.error().text(),
            "模型服务请求失败 (HTTP 500)\n{\n  \"error\": {\n    \"message\": \"upstream [REDACTED] failed\"\n  }\n}");

  fake_.push(ChatCompletionsFake::error_reply(500, std::string(70000, 'e')));
  auto cut = call(endpoint());
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().text().ends_with("\n（错误详情超过 64 KiB，已截断）")) << cut.error().text().substr(0, 80);
  // The limit applies to the whole error text: 70000 bytes are cut so that no more than 65536
  // remain ahead of the notice.
  EXPECT_LE(cut.error().text().size(), 65536 + std::string("\n（错误详情超过 64 KiB，已截断）").size());
  // Neither of the two 500 replies led to a wait, so neither was retried.
  EXPECT_EQ(delays_.size(), 0u);
}

TEST_F(ModelClient, AnUnreachableServiceIsTriedAgainWithGrowingWaitsUntilCancelled) {
  // The seventh wait requests the stop but the sleeper still returns true, so the client has to
  // notice the token itself to end as Cancelled.
  stop_after_delays_ = 7;
  // A port on this machine that nothing listens on: the connection is refused.
  std::string dead_url;
  {
    ChatCompletionsFake gone;
    dead_url = gone.base_url();
  }
  auto reply = call(ModelEndpoint{dead_url, "m", std::nullopt, std::nullopt}, stop_.get_token());
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().kind(), ErrorKind::Cancelled);
  using std::chrono::seconds;
  // The waits double from 1 to 16 seconds; the next would be 32 and is held at 30, as is the one
  // after it.
  EXPECT_EQ(delays_, (std::vector<std::chrono::milliseconds>{seconds(1), seconds(2), seconds(4), seconds(8), seconds(16),
                                                             seconds(30), seconds(30)}));
}

TEST_F(ModelClient, AKeyIsNeverSentOverPlainHttpToAnotherMachine) {
  auto refused = call(ModelEndpoint{"http://192.0.2.1/v1", "m", "sk-secret", std::nullopt});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "API Key 只能通过 HTTPS 发送（本机回环地址除外）");
  // The fake is on the loopback address, where plain HTTP may carry a key, so this call does go
  // out. The service echoes the key in its error, and the client must replace it.
  fake_.push(ChatCompletionsFake::error_reply(401, R"({"error":{"message":"bad key sk-secret"}})"));
  auto denied = call(endpoint("sk-secret"));
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().text().find("sk-secret"), std::string::npos);
  EXPECT_NE(denied.error().text().find("[REDACTED]"), std::string::npos);
  // Request 0 is the call answered with 401; the refused call before it was aimed at another host.
  EXPECT_EQ(fake_.requests().at(0).headers.at("authorization"), "Bearer sk-secret");
}

TEST_F(ModelClient, CancellationEndsAHeldStream) {
  auto held = ChatCompletionsFake::text_reply({"a", "b"});
  held.hold_after = 1;
  fake_.push(held);
  std::stop_source stop;
  std::thread canceller([&] {
    fake_.wait_until_held();
    stop.request_stop();
    // Released only after the stop request. The other way round, the stream could run to its end
    // and the call succeed.
    fake_.release();
  });
  auto reply = call(endpoint(), stop.get_token());
  // Joined before the assertions, because a failed ASSERT returns from the test and destroying a
  // joinable thread terminates the process.
  canceller.join();
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().kind(), ErrorKind::Cancelled);
}

TEST(ContextLengthText, MatchesOnlyAtTheStart) {
  EXPECT_TRUE(matches_context_length_text("This model's maximum context length is 8,192 tokens"));
  EXPECT_TRUE(matches_context_length_text("prompt is too long: 210000 tokens > 200000 maximum"));
  // Holds almost the same phrase as the first example, but after "oops: ", so a search anywhere in
  // the text would wrongly match.
  EXPECT_FALSE(matches_context_length_text("oops: the maximum context length is 10 tokens"));
  EXPECT_TRUE(is_context_length_error({{"code", "context_length_exceeded"}}));
}

TEST(ReplyMemory, AReplyPastTheBudgetIsRefused) {
  // The error given here is the one a refusal hands back, as the last two checks confirm.
  http::ReplyMemory memory(16384, AppError::invalid(std::string(kReplyMemoryText)));
  ModelReply reply;
  const std::string piece(1000, 'x');
  const std::string event = R"({"choices":[{"index":0,"delta":{"content":")" + piece + R"("}}]})";
  Result<std::pair<std::string, std::string>> applied;
  // Only a refusal ends this loop. With 1000 bytes of text per event, at most 16 events fit into
  // 16384 bytes, since 17 would need 17000.
  int applied_events = 0;
  while ((applied = apply_stream_chunk(reply, event, &memory))) ++applied_events;
  // The text alone never holds more than the budget, and refusal comes before it would.
  EXPECT_GE(applied_events, 2);
  EXPECT_LE(applied_events * piece.size(), 16384u);
  EXPECT_LE(reply.text.size(), 16384u);
  EXPECT_EQ(applied.error().kind(), ErrorKind::Invalid);
  EXPECT_EQ(applied.error().text(), kReplyMemoryText);
}

TEST(StreamChunks, EventsMergeIntoOneReply) {
  ModelReply reply;
  // The choice with index 1 is ignored, and the one without an index is read as the first choice,
  // so only "yes" reaches the reply.
  ASSERT_TRUE(
      apply_stream_chunk(reply, R"({"choices":[{"index":1,"delta":{"content":"no"}},{"delta":{"content":"yes"}}]})"));
  EXPECT_EQ(reply.text, "yes");
  // An index must be a JSON number; the string "0" is refused, not converted.
  auto bad_index = apply_stream_chunk(reply, R"({"choices":[{"delta":{"tool_calls":[{"index":"0"}]}}]})");
  ASSERT_FALSE(bad_index);
  EXPECT_EQ(bad_index.error().text(), "tool_calls index 无效");
  auto context = apply_stream_chunk(reply, R"({"error":{"code":"context_length_exceeded"}})");
  ASSERT_FALSE(context);
  EXPECT_EQ(context.error().kind(), ErrorKind::ContextLength);
  EXPECT_TRUE(context.error().text().starts_with("模型服务返回流式错误\n{\n  \"error\""));
  // The end marker is recognised despite the spaces around it, and the same reply still accepts it
  // after two refused events. Once ended is set, even an empty object is an error.
  ASSERT_TRUE(apply_stream_chunk(reply, "  [DONE] "));
  EXPECT_TRUE(reply.ended);
  EXPECT_EQ(apply_stream_chunk(reply, "{}").error().text(), "SSE 在结束后继续发送数据");
}

TEST(TruncateErrorDetail, RedactsAndBounds) {
  // The text holds the key twice, once plain and once with its quote escaped as in JSON, and both
  // forms must be replaced.
  EXPECT_EQ(truncate_error_detail("key a\"b and a\\\"b", "a\"b", false), "key [REDACTED] and [REDACTED]");
  const auto cut = truncate_error_detail(std::string(70000, 'x'), std::nullopt, false);
  EXPECT_TRUE(cut.ends_with("（错误详情超过 64 KiB，已截断）"));
  // Here the size is exact: 65536 bytes are kept, and the line feed and the notice come on top of
  // them.
  EXPECT_EQ(cut.size(), 65536 + std::string("\n（错误详情超过 64 KiB，已截断）").size());
}

}  // namespace
}  // namespace vlm::agent
