// The model client against the chat-completions fake on 127.0.0.1.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent/client/model_client.hpp"
#include "fakes/chat_completions_fake.hpp"

namespace vlm::agent {
namespace {

using vlm::testing::ChatCompletionsFake;
using vlm::testing::ToolCallPiece;

// GoogleTest builds a new fixture for each test, so the fake's reply script, its request log and
// the recorded pieces never carry over. A test pushes its replies first, then calls the client,
// then inspects the result and the logged requests.
class ModelClient : public ::testing::Test {
 protected:
  // The scale is set through a free function and so outlives the fixture. TearDown puts 1.0 back,
  // otherwise later tests in the same binary would run with waits shrunk a thousandfold.
  void SetUp() override { set_retry_delay_scale(0.001); }
  void TearDown() override { set_retry_delay_scale(1.0); }

  // The three trailing slashes are deliberate: the expected request path further down is still
  // "/v1/chat/completions", so the client has to strip them before it appends its route.
  ModelEndpoint endpoint(std::optional<std::string> key = std::nullopt) {
    return ModelEndpoint{fake_.base_url() + "///", "m", std::move(key), std::nullopt};
  }
  // Runs one request with a fixed user message and an empty tool list. The default token has no
  // stop source behind it, so such a call can never be cancelled.
  Result<ModelReply> call(const ModelEndpoint& target, std::stop_token cancel = {}) {
    const ReplyHooks hooks{.on_delta =
                               [this](std::string_view text, std::string_view reasoning) {
                                 // Text and reasoning share one entry with a bar between them, so
                                 // "Hel|" means text with no reasoning.
                                 pieces_.push_back(std::string(text) + "|" + std::string(reasoning));
                                 return Status{};
                               },
                           .on_reset =
                               [this] {
                                 // The marker goes into the same vector as the deltas, which lets
                                 // a test check where a reset falls between them.
                                 pieces_.push_back("<reset>");
                                 return Status{};
                               }};
    return request_model_reply(target, nlohmann::json::array({{{"role", "user"}, {"content", "x"}}}),
                               nlohmann::json::array(), cancel, hooks);
  }

  ChatCompletionsFake fake_;
  std::vector<std::string> pieces_;
};

TEST_F(ModelClient, StreamsAReplyAndSendsTheRequestTheServiceExpects) {
  fake_.push(ChatCompletionsFake::text_reply({"Hel", "lo"}));
  auto reply = call(endpoint());
  ASSERT_TRUE(reply) << reply.error().display();
  EXPECT_EQ(reply->text, "Hello");
  EXPECT_EQ(reply->finish_reason, "stop");
  EXPECT_EQ((*reply->usage)["completion_tokens"], 2);
  EXPECT_EQ(pieces_, (std::vector<std::string>{"Hel|", "lo|"}));
  const auto requests = fake_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/v1/chat/completions");
  EXPECT_EQ(requests[0].headers.at("accept"), "text/event-stream");
  EXPECT_FALSE(requests[0].headers.contains("authorization"));
  // The prefix runs to the closing brace of the object, so it also shows that an empty tool list
  // adds no field. Inside the message "content" precedes "role" because nlohmann::json sorts
  // object keys.
  EXPECT_TRUE(requests[0].body.starts_with(
      R"({"model":"m","messages":[{"content":"x","role":"user"}],"stream":true,"stream_options":{"include_usage":true}})"))
      << requests[0].body;
}

TEST_F(ModelClient, AssemblesToolCallPiecesByIndex) {
  // Both pieces carry index 0 and must merge into one call: the first id "a" wins over "b", the
  // name joins "rea" and "d_file", and the absent arguments followed by "{}" give "{}".
  fake_.push(ChatCompletionsFake::tool_calls_reply(
      {ToolCallPiece{0, "a", "rea", std::nullopt}, ToolCallPiece{0, "b", "d_file", "{}"}}));
  auto reply = call(endpoint());
  ASSERT_TRUE(reply) << reply.error().display();
  ASSERT_EQ(reply->tool_calls.size(), 1u);
  EXPECT_EQ(reply->tool_calls.at(0).id, "a");
  EXPECT_EQ(reply->tool_calls.at(0).name, "read_file");
  EXPECT_EQ(reply->tool_calls.at(0).arguments, "{}");
}

// The name becomes the test's suffix, so GoogleTest needs it to be unique and free of spaces or
// punctuation. The expected text is only a prefix, which leaves room for details that follow it.
struct FailureCase {
  std::string name;
  vlm::testing::ScriptedReply reply;
  ErrorKind kind;
  std::string text_start;
};

class ModelClientFailures : public ModelClient, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(ModelClientFailures, EndTheCallWithoutARetry) {
  fake_.push(GetParam().reply);
  auto reply = call(endpoint());
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().kind(), GetParam().kind);
  EXPECT_TRUE(reply.error().text().starts_with(GetParam().text_start)) << reply.error().text();
  // A single logged request is the proof that the client did not try again, even for the 503.
  EXPECT_EQ(fake_.requests().size(), 1u);
}

vlm::testing::ScriptedReply html_reply() {
  vlm::testing::ScriptedReply reply;
  reply.content_type = "text/html";
  reply.body = "<html></html>";
  return reply;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ModelClientFailures,
    ::testing::Values(
        FailureCase{"ContextLength400", ChatCompletionsFake::context_length_error(400), ErrorKind::ContextLength,
                    "模型服务请求失败 (HTTP 400)\n"},
        FailureCase{"ContextLength413", ChatCompletionsFake::context_length_error(413), ErrorKind::ContextLength,
                    "模型服务请求失败 (HTTP 413)"},
        FailureCase{"Unavailable503", ChatCompletionsFake::error_reply(503, "busy"), ErrorKind::Other,
                    "模型服务请求失败 (HTTP 503)\nbusy"},
        FailureCase{"WrongContentType", html_reply(), ErrorKind::Other,
                    "模型服务未返回 SSE 流 (HTTP 200, Content-Type = text/html)"},
        FailureCase{"LengthFinish", ChatCompletionsFake::text_reply({"x"}, "length"), ErrorKind::Other,
                    "无效输入: 模型回复未完整结束，工具不会执行 (finish_reason = length)"}),
    [](const auto& info) { return info.param.name; });

TEST_F(ModelClient, TwoBrokenStreamsAreFollowedByAPlainRequest) {
  auto broken = ChatCompletionsFake::text_reply({"par"});
  // Only the "par" event is kept, so the finish reason never arrives before the connection closes.
  broken.events.resize(1);
  broken.close_mid_body = true;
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
  // Each broken stream delivers "par" and is then withdrawn by a reset. Without the resets a
  // consumer that appends deltas would end up with "parparwhole".
  EXPECT_EQ(pieces_, (std::vector<std::string>{"par|", "<reset>", "par|", "<reset>", "whole|"}));
}

TEST_F(ModelClient, AKeyIsNeverSentOverPlainHttpToAnotherMachine) {
  auto refused = call(ModelEndpoint{"http://192.0.2.1/v1", "m", "sk-secret", std::nullopt});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "API Key 只能通过 HTTPS 发送（本机回环地址除外）");
  // The fake listens on loopback, so here the key may travel over plain HTTP. Its error echoes the
  // key back, which must be masked before it reaches the error text.
  fake_.push(ChatCompletionsFake::error_reply(401, R"({"error":{"message":"bad key sk-secret"}})"));
  auto denied = call(endpoint("sk-secret"));
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().text().find("sk-secret"), std::string::npos);
  EXPECT_NE(denied.error().text().find("[REDACTED]"), std::string::npos);
  // Entry 0 belongs to the second call, as the refused one was addressed to another host.
  EXPECT_EQ(fake_.requests().at(0).headers.at("authorization"), "Bearer sk-secret");
}

TEST_F(ModelClient, CancellationEndsAHeldStream) {
  auto held = ChatCompletionsFake::text_reply({"a", "b"});
  held.hold_after = 1;
  fake_.push(held);
  std::stop_source stop;
  std::thread canceller([&] {
    fake_.wait_until_held();
    // The stop must come before the release. In the other order the rest of the stream could
    // arrive first and the call might succeed.
    stop.request_stop();
    fake_.release();
  });
  auto reply = call(endpoint(), stop.get_token());
  // Joined before the assertions, because a failed ASSERT returns at once and destroying a
  // joinable std::thread terminates the process.
  canceller.join();
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().kind(), ErrorKind::Cancelled);
}

TEST(ContextLengthText, MatchesOnlyAtTheStart) {
  EXPECT_TRUE(matches_context_length_text("This model's maximum context length is 8,192 tokens"));
  EXPECT_TRUE(matches_context_length_text("prompt is too long: 210000 tokens > 200000 maximum"));
  EXPECT_FALSE(matches_context_length_text("oops: the maximum context length is 10 tokens"));
  EXPECT_TRUE(is_context_length_error({{"code", "context_length_exceeded"}}));
}

TEST(TruncateErrorDetail, RedactsAndBounds) {
  // The detail holds the key twice, once raw as a"b and once with the quote escaped as in JSON,
  // and both forms must be masked.
  EXPECT_EQ(truncate_error_detail("key a\"b and a\\\"b", "a\"b", false), "key [REDACTED] and [REDACTED]");
  const auto cut = truncate_error_detail(std::string(70000, 'x'), std::nullopt, false);
  EXPECT_TRUE(cut.ends_with("（错误详情超过 64 KiB，已截断）"));
  // The limit covers the detail alone: 70000 bytes are cut to 65536, then the newline and notice
  // are added on top. size() counts UTF-8 bytes, not characters.
  EXPECT_EQ(cut.size(), 65536 + std::string("\n（错误详情超过 64 KiB，已截断）").size());
}

}  // namespace
}  // namespace vlm::agent
