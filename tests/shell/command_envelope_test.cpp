/*
 * Checks the parsing of the JSON message by which a page calls a command. Arguments arrive either
 * as JSON under "args", handed on as text, or as base64 bytes under "raw", decoded into the body;
 * headers may accompany both.
 */
#include "shell/command_envelope.hpp"

#include <gtest/gtest.h>

namespace vlm::shell {
namespace {

TEST(ParseCommandEnvelope, ReadsJsonArguments) {
  auto request = parse_command_envelope(R"({"cmd":"list_games","args":{"a":[1,2]},"headers":{}})");
  ASSERT_TRUE(request);
  EXPECT_EQ(request->command, "list_games");
  EXPECT_EQ(request->args_json, R"({"a":[1,2]})");
  EXPECT_FALSE(request->raw);
}

TEST(ParseCommandEnvelope, ReadsRawBytesWithTheirHeaders) {
  // "\x00\xffPK" in base64.
  auto request = parse_command_envelope(
      R"({"cmd":"convert_agent_attachment","raw":"AP9QSw==","headers":{"x-attachment-name":"a%20b.pdf","n":1}})");
  ASSERT_TRUE(request);
  EXPECT_TRUE(request->raw);
  // The length is needed since the first byte is NUL, at which a plain literal would end.
  EXPECT_EQ(request->body, std::string("\x00\xffPK", 4));
  EXPECT_EQ(request->args_json, "{}");
  // The header "n" is dropped because its value is a number, and the percent-encoding in the other
  // is left for the command to decode.
  EXPECT_EQ(request->headers, (std::map<std::string, std::string>{{"x-attachment-name", "a%20b.pdf"}}));
}

// No UTF-8 text can hold a lone surrogate, but the page can send one in an argument: the message
// still names its command, which refuses that argument itself.
TEST(ParseCommandEnvelope, HandsOnArgumentsHoldingALoneSurrogateAsWritten) {
  auto request = parse_command_envelope(R"({"cmd":"read_file","args": {"path":"/x/\ud800","n":1},"headers":{"h":"v"}})");
  ASSERT_TRUE(request);
  EXPECT_EQ(request->command, "read_file");
  EXPECT_EQ(request->args_json, R"({"path":"/x/\ud800","n":1})");
  EXPECT_EQ(request->headers, (std::map<std::string, std::string>{{"h", "v"}}));
}

// A lone surrogate is refused in "cmd", unlike in "args". An unclosed object and text after the
// closing brace fail too, all with the same error text.
TEST(ParseCommandEnvelope, RefusesMalformedMessages) {
  for (const char* bad : {"", "[]", "{}", R"({"cmd":1})", R"({"cmd":"x","raw":5})", "not json", R"({"cmd":"\ud800"})",
                          R"({"cmd":"x","args":{"a":1})", R"({"cmd":"x"} trailing)"}) {
    auto request = parse_command_envelope(bad);
    ASSERT_FALSE(request) << bad;
    EXPECT_EQ(request.error().text(), "invalid command message");
  }
}

}  // namespace
}  // namespace vlm::shell
