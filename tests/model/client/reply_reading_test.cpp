// The plain reply read with the strict reply reader, and the inputs the reply fuzzers found (kept
// under tests/fixtures/model_replies), replayed through the fuzzers' own checks.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "model/client/model_client.hpp"
#include "model_reply_checks.hpp"
#include "web/http/reply_memory.hpp"

namespace vlm::agent {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps the bytes as stored; the fuzz inputs need not be text, and a line-ending
// translation would change them. A file that cannot be opened gives an empty string and no error
// here, so a missing fixture shows up later as a failed parse or check.
std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(PlainReply, ReadsTheSingleAssistantChoiceWithItsCallsReasoningAndUsage) {
  const std::string body = read_bytes(fs::path(VLM_FIXTURES_DIR) / "model_replies" / "plain" / "tool_call.json");
  http::ReplyMemory memory(1 << 20, AppError::invalid(std::string(kReplyMemoryText)));
  auto reply = parse_json_reply(body, &memory);
  ASSERT_TRUE(reply) << reply.error().display();
  EXPECT_EQ(reply->text, "");
  EXPECT_EQ(reply->reasoning, "why");
  ASSERT_EQ(reply->tool_calls.size(), 1u);
  EXPECT_EQ(reply->tool_calls.at(0).id, "c1");
  EXPECT_EQ(reply->tool_calls.at(0).name, "read_file");
  EXPECT_EQ(reply->tool_calls.at(0).arguments, R"({"path":"a"})");
  EXPECT_EQ(reply->finish_reason, "tool_calls");
  EXPECT_EQ((*reply->usage)["prompt_tokens"], 3);
  EXPECT_TRUE(reply->ended);
  // 208 bytes per call with its texts, the usage estimate (1 KiB + 128 + the key) and the reasoning.
  EXPECT_EQ(memory.reserved(), 208u + 2 + 9 + 12 + 1024 + 128 + 13 + 3);
  // A plain reply fills the same structure as a streamed one, so the closing check of the streamed
  // path has to accept it too.
  EXPECT_TRUE(finish_streamed_reply(*reply));
}

// One refused body. The name becomes the test's suffix, so it must be unique and made of letters,
// digits and underscores. The text is only the beginning of the expected message.
struct PlainRefusal {
  std::string name;
  std::string body;
  ErrorKind kind;
  std::string text;
};

void PrintTo(const PlainRefusal& c, std::ostream* out) { *out << c.name; }

class PlainReplyRefusal : public ::testing::TestWithParam<PlainRefusal> {};

TEST_P(PlainReplyRefusal, EndsWithTheClientsError) {
  auto reply = parse_json_reply(GetParam().body);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().kind(), GetParam().kind);
  EXPECT_TRUE(reply.error().text().starts_with(GetParam().text)) << reply.error().text();
}

// A bare member without braces, spliced in after a comma. The case that uses it closes the choice,
// the array and the body itself.
const std::string kAssistant = R"("message":{"role":"assistant","content":"hi"})";

// The cases also fix which fault wins. A reported error comes before a badly typed body: choices
// is 5 in one case, yet the result is the service's error and not a type error. Without a report
// the type error is returned. The report follows the headline as JSON indented by two spaces, and
// the code context_length_exceeded changes the kind to ContextLength.
INSTANTIATE_TEST_SUITE_P(
    Cases, PlainReplyRefusal,
    ::testing::Values(
        PlainRefusal{"ServiceError", R"({"error":{"message":"bad key"}})", ErrorKind::Other,
                     "模型服务返回错误\n{\n  \"message\": \"bad key\"\n}"},
        PlainRefusal{"ServiceErrorInABodyTheReaderRefuses", R"({"error":"quota","choices":5})", ErrorKind::Other,
                     "模型服务返回错误\n\"quota\""},
        PlainRefusal{"ContextLengthOfTheChoice",
                     R"({"choices":[{"finish_reason":"error","error":{"code":"context_length_exceeded"},)" + kAssistant +
                         "}]}",
                     ErrorKind::ContextLength, "模型服务返回错误\n{\n  \"code\": \"context_length_exceeded\"\n}"},
        PlainRefusal{"NotJson", "]", ErrorKind::Json, "expected value"},
        PlainRefusal{"WrongTypeWithoutAReport", R"({"choices":[{"finish_reason":"stop","message":{"role":1}}]})",
                     ErrorKind::Json, "invalid type: integer `1`, expected a string"},
        PlainRefusal{"NoChoices", R"({"usage":null})", ErrorKind::Invalid, "模型回复缺少 choices"},
        PlainRefusal{"NotTheAssistant", R"({"choices":[{"finish_reason":"stop","message":{"role":"user"}}]})",
                     ErrorKind::Invalid, "模型回复不是预期的助手消息"},
        PlainRefusal{"SecondIndex", R"({"choices":[{"index":1,"finish_reason":"stop",)" + kAssistant + "}]}",
                     ErrorKind::Invalid, "模型回复不是预期的助手消息"},
        PlainRefusal{"OtherCallType",
                     R"({"choices":[{"finish_reason":"tool_calls","message":{"role":"assistant","tool_calls":[)"
                     R"({"id":"c","type":"custom","function":{"name":"n","arguments":"{}"}}]}}]})",
                     ErrorKind::Invalid, "不支持的工具调用类型"}),
    [](const ::testing::TestParamInfo<PlainRefusal>& info) { return info.param.name; });

TEST(PlainReply, IsRefusedWhenTheAssembledReplyWouldPassTheMemoryLimit) {
  const std::string body = R"({"choices":[{"finish_reason":"stop","message":{"role":"assistant","content":")" +
                           std::string(4096, 'x') + R"("}}]})";
  // The content alone is 4096 bytes against a limit of 4000, so the reply cannot be assembled
  // although the body is valid JSON.
  http::ReplyMemory memory(4000, AppError::invalid(std::string(kReplyMemoryText)));
  auto reply = parse_json_reply(body, &memory);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), AppError::invalid(std::string(kReplyMemoryText)));
}

// Every kept input of a reply fuzzer, named after its file.
struct KeptInput {
  std::string name;
  fs::path path;
  bool streamed = false;
};

void PrintTo(const KeptInput& c, std::ostream* out) { *out << c.name; }

std::vector<KeptInput> kept_inputs() {
  std::vector<KeptInput> inputs;
  for (const auto* kind : {"stream", "plain"}) {
    for (const auto& entry : fs::directory_iterator(fs::path(VLM_FIXTURES_DIR) / "model_replies" / kind)) {
      std::string name = std::string(kind) + "_" + entry.path().stem().string();
      for (char& c : name) {
        // The cast matters for bytes above 127: isalnum is undefined for a negative char.
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      }
      inputs.push_back(KeptInput{name, entry.path(), std::string_view(kind) == "stream"});
    }
  }
  // Directory order is unspecified; sorting by name keeps the test order the same from run to run.
  std::ranges::sort(inputs, {}, &KeptInput::name);
  return inputs;
}

class KeptFuzzInput : public ::testing::TestWithParam<KeptInput> {};

TEST_P(KeptFuzzInput, HoldsTheFuzzersRules) {
  // Owns the bytes that data points into, so it has to live until the check returns.
  const std::string bytes = read_bytes(GetParam().path);
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  if (GetParam().streamed) {
    EXPECT_TRUE(fuzz_checks::check_streamed_reply(data, bytes.size()));
  } else {
    EXPECT_TRUE(fuzz_checks::check_plain_reply(data, bytes.size()));
  }
}

INSTANTIATE_TEST_SUITE_P(Inputs, KeptFuzzInput, ::testing::ValuesIn(kept_inputs()),
                         [](const ::testing::TestParamInfo<KeptInput>& info) { return info.param.name; });

}  // namespace
}  // namespace vlm::agent
