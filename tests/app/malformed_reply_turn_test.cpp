// A chat-completions service that misbehaves after two broken streams, through the dispatcher
// over a real start-up: every malformed plain reply ends the turn with the reader's error, the
// program answers the next command, and the conversation takes another turn.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "dispatcher_fixture.hpp"
#include "fakes/chat_completions_fake.hpp"
#include "model/catalog/model_metadata.hpp"
#include "model/client/model_client.hpp"

namespace vlm::app {
namespace {

using nlohmann::json;
using testing::Answer;
using vlm::testing::ChatCompletionsFake;
using vlm::testing::ScriptedReply;

// One reply body that the strict reader must reject. The expected text is compared only as a
// beginning, so whatever the reader appends to it does not matter.
struct MalformedReply {
  std::string name;
  std::string body;
  std::string reader_text;  // the start of the strict reader's own text
};

// GoogleTest finds this overload by argument type and uses it to print the parameter, so a failure
// shows the case name and not the raw bytes of the struct.
void PrintTo(const MalformedReply& c, std::ostream* out) { *out << c.name; }

// These two are object members without braces, so that a case can combine them, leave one out or
// put something else in its place.
const std::string kStop = R"("finish_reason":"stop")";
const std::string kAssistant = R"("message":{"role":"assistant","content":"hi"})";

// The argument goes into the array as it is. Passing "{A},{B}" therefore gives two choices, which
// is how the SecondChoice body is made.
std::string one_choice(const std::string& choice) { return R"({"choices":[)" + choice + "]}"; }
// Everything around the call is well formed, so an error can come only from the call itself.
std::string with_call(const std::string& call) {
  return one_choice(R"({"finish_reason":"tool_calls","message":{"role":"assistant","tool_calls":[)" + call + "]}}");
}

// The fake service hands out queued replies in order, so a test pushes them before it starts a
// turn. Turns end asynchronously: wait_for_done() must come before events() is read, because
// events() returns only what has already arrived.
class MalformedPlainReplyTurn : public testing::DispatcherTest, public ::testing::WithParamInterface<MalformedReply> {
 protected:
  void SetUp() override {
    DispatcherTest::SetUp();
    // Returning true at once lets the retries go on without real waiting.
    agent::set_retry_sleeper([](std::chrono::milliseconds, std::stop_token) { return true; });
    agent::set_model_catalog_address(fake_.catalog_address());
    // The current settings are read, changed in two places and sent back whole, so all others keep
    // their start-up values.
    json settings = json::parse(call("get_settings").json);
    settings["base_url"] = fake_.base_url();
    settings["model"] = "m";
    ASSERT_TRUE(call("set_settings", json{{"settings", settings}}.dump()).ok);
  }
  void TearDown() override {
    DispatcherTest::TearDown();
    // Both overrides are process-wide. They stay in force while the base fixture winds down and
    // are removed afterwards, so that later tests do not inherit them.
    agent::set_retry_sleeper(nullptr);
    agent::set_model_catalog_address(std::nullopt);
  }

  // Two interrupted streams are what makes the client give up streaming; the reply queued after
  // them answers the plain request.
  void push_two_broken_streams() {
    const auto broken = ChatCompletionsFake::broken_stream();
    fake_.push(broken);
    fake_.push(broken);
  }
  void start_turn(const std::string& conversation, const std::string& content) {
    const Answer started = call("start_turn",
                                json{{"request", {{"conversationId", conversation}, {"content", content}}}}.dump());
    ASSERT_TRUE(started.ok) << started.json;
  }
  std::vector<json> events(const std::string& kind) {
    std::vector<json> found;
    for (const auto& [name, payload] : app_->events()) {
      if (name == "agent://" + kind) found.push_back(json::parse(payload));
    }
    return found;
  }
  // The payload of the `count`-th "done" event.
  json wait_for_done(std::size_t count) {
    const auto found = app_->wait_for_events("agent://done", count);
    // Fewer events than asked for means that the wait ran out. Leaving here avoids indexing past
    // the end, and ADD_FAILURE is used because the function returns a value.
    if (found.size() < count) {
      ADD_FAILURE() << "the turn did not end";
      return {};
    }
    // The count is one-based: wait_for_done(2) reads found[1], the end of the second turn.
    return json::parse(found[count - 1]);
  }

  ChatCompletionsFake fake_;
};

TEST_P(MalformedPlainReplyTurn, EndsTheTurnWithTheReadersErrorAndTheConversationGoesOn) {
  const Answer created = call("create_conversation", R"({"title": ""})");
  ASSERT_TRUE(created.ok) << created.json;
  const std::string conversation = json::parse(created.json)["id"];

  push_two_broken_streams();
  fake_.push(ChatCompletionsFake::plain_json_reply(GetParam().body));
  start_turn(conversation, "整理");
  const json done = wait_for_done(1);
  EXPECT_EQ(done["payload"]["status"], "error") << done.dump();
  const auto errors = events("error");
  // Exactly one error event: the two broken streams are not reported on their own.
  ASSERT_EQ(errors.size(), 1u);
  const std::string message = errors[0]["payload"]["message"];
  // For SecondChoice the message starts with the fixed sentence, a line break, the serialization
  // prefix and then "trailing characters".
  EXPECT_TRUE(message.starts_with("模型流连续中断，非流式请求未完成。\n序列化错误: " + GetParam().reader_text)) << message;
  const auto requests = fake_.chat_requests();
  // Two streams and one plain request. A malformed plain reply is final; another retry would make
  // this four.
  ASSERT_EQ(requests.size(), 3u);
  // The Accept header shows that the third request really was the plain one.
  EXPECT_EQ(requests[2].headers.at("accept"), "application/json");

  // The program answers the next command, and the conversation takes another turn.
  EXPECT_TRUE(call("get_settings").ok);
  fake_.push(ChatCompletionsFake::text_reply({"好的"}));
  start_turn(conversation, "再试一次");
  EXPECT_EQ(wait_for_done(2)["payload"]["status"], "done");
}

// Each body has a single thing wrong. In SecondChoice both choices are valid and only their number
// is refused; CallWithoutId and CallWithoutFunction each leave out one member; the others give one
// member the wrong JSON type.
INSTANTIATE_TEST_SUITE_P(
    Bodies, MalformedPlainReplyTurn,
    ::testing::Values(
        MalformedReply{"SecondChoice", one_choice("{" + kStop + "," + kAssistant + "},{" + kStop + "," + kAssistant + "}"),
                       "trailing characters"},
        MalformedReply{
            "ContentAsAList",
            one_choice("{" + kStop + R"(,"message":{"role":"assistant","content":[{"type":"text","text":"hi"}]}})"),
            "invalid type: sequence, expected a string"},
        MalformedReply{"MissingFinishReason", one_choice("{" + kAssistant + "}"), "missing field `finish_reason`"},
        MalformedReply{"CallWithoutId", with_call(R"({"type":"function","function":{"name":"n","arguments":"{}"}})"),
                       "missing field `id`"},
        MalformedReply{"CallWithoutFunction", with_call(R"({"id":"c1","type":"function"})"), "missing field `function`"},
        MalformedReply{"RoleNumber", one_choice("{" + kStop + R"(,"message":{"role":1,"content":"hi"}})"),
                       "invalid type: integer `1`, expected a string"},
        MalformedReply{"FunctionNull", with_call(R"({"id":"c1","type":"function","function":null})"), "invalid type: null"},
        MalformedReply{"ArgumentsObject",
                       with_call(R"({"id":"c1","type":"function","function":{"name":"n","arguments":{}}})"),
                       "invalid type: map, expected a string"},
        MalformedReply{"ChoicesObject", R"({"choices":{"0":{}}})", "invalid type: map"},
        MalformedReply{"IndexText", one_choice(R"({"index":"0",)" + kStop + "," + kAssistant + "}"),
                       "invalid type: string \"0\", expected u64"},
        MalformedReply{"ToolCallsText", one_choice("{" + kStop + R"(,"message":{"role":"assistant","tool_calls":"none"}})"),
                       "invalid type: string \"none\""}),
    [](const ::testing::TestParamInfo<MalformedReply>& info) { return info.param.name; });

}  // namespace
}  // namespace vlm::app
