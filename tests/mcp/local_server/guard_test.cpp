/*
 * Pins down the checks a local MCP request passes and the shape of the answer given back, by
 * calling the functions directly with no server or socket. Token creation and header digest come
 * first, then the head check, the body check and the conversion of a tool's outcome. The two
 * checks run as tables in which an empty expected value means the request may go on and a number
 * is the HTTP status of the refusal. One fixed token serves the checks and the conversion tests,
 * so each expectation can be worked out by hand.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "mcp/local_server/auth.hpp"
#include "mcp/local_server/guard.hpp"
#include "mcp/local_server/sessions.hpp"

namespace vlm::local_mcp {
namespace {

// As long as a generated token and made of a hex letter rather than a digit, so that changing its
// case gives a different string.
const std::string kToken(64, 'a');

// The cast to unsigned char is needed because std::toupper is undefined for a negative char value.
std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

TEST(LocalMcpToken, IsSixtyFourLowerCaseHexDigitsAndNewEachTime) {
  auto first = new_local_mcp_token();
  auto second = new_local_mcp_token();
  // Both results must hold a value before they are dereferenced below.
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->size(), 64u);
  EXPECT_EQ(first->find_first_not_of("0123456789abcdef"), std::string::npos) << *first;
  EXPECT_NE(*first, *second);
}

TEST(BearerHeaderDigest, DigestsTheHeaderValueAndKeepsTheToken) {
  auto [token, digest] = bearer_header_digest("abc");
  EXPECT_EQ(token, "abc");
  // SHA-256 of "Bearer " alone, for the empty token.
  auto [empty, empty_digest] = bearer_header_digest("");
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(empty_digest[0], 0x35);
  // Differing digests show that the token itself goes into the hash, not just the scheme before
  // it.
  EXPECT_NE(digest, empty_digest);
}

const std::string kOwnOrigin = "http://127.0.0.1:4000";

// Cases fill the fields by position, so their order matters. Both header fields are lists because
// a request may repeat a header, and origin stands last with a default so that most rows can leave
// it out.
struct HeadCase {
  std::string name;
  bool shutting_down;
  std::vector<std::string> authorization;
  std::string target;
  std::optional<int> expected;
  std::vector<std::string> origin = {};
};

class GuardHead : public ::testing::TestWithParam<HeadCase> {};

TEST_P(GuardHead, AnswersTheFirstRuleThatRefuses) {
  const auto auth = LocalAuth::from_token(kToken);
  RequestHead head{
      .shutting_down = GetParam().shutting_down, .origin = {}, .authorization = {}, .target = GetParam().target};
  // Bound by reference, so anything the head might keep of a value refers to the parameter's own
  // string, not to a loop copy.
  for (const auto& value : GetParam().origin) head.origin.emplace_back(value);
  for (const auto& value : GetParam().authorization) head.authorization.emplace_back(value);
  EXPECT_EQ(check_request_head(auth, kOwnOrigin, head), GetParam().expected);
}

// Rows that break two rules fix the order: shutdown (503) wins over a foreign origin and over
// missing credentials, and origin (403) wins over missing credentials (401). A repeated header is
// refused even when both values are right. The path is not judged here, so "/other" passes, while
// a bare "?" is enough for 400.
INSTANTIATE_TEST_SUITE_P(
    Cases, GuardHead,
    ::testing::Values(HeadCase{"passes", false, {"Bearer " + kToken}, "/mcp", std::nullopt},
                      HeadCase{"shutdown_before_credentials", true, {}, "/mcp", 503},
                      HeadCase{"shutdown_before_origin", true, {"Bearer " + kToken}, "/mcp", 503, {"https://evil.example"}},
                      HeadCase{"own_origin_passes", false, {"Bearer " + kToken}, "/mcp", std::nullopt, {kOwnOrigin}},
                      HeadCase{
                          "other_site_with_the_token", false, {"Bearer " + kToken}, "/mcp", 403, {"https://evil.example"}},
                      HeadCase{"origin_before_credentials", false, {}, "/mcp", 403, {"https://evil.example"}},
                      HeadCase{"other_port", false, {"Bearer " + kToken}, "/mcp", 403, {"http://127.0.0.1:4001"}},
                      HeadCase{"localhost_by_name", false, {"Bearer " + kToken}, "/mcp", 403, {"http://localhost:4000"}},
                      HeadCase{"opaque_origin", false, {"Bearer " + kToken}, "/mcp", 403, {"null"}},
                      HeadCase{"empty_origin", false, {"Bearer " + kToken}, "/mcp", 403, {""}},
                      HeadCase{"repeated_own_origin", false, {"Bearer " + kToken}, "/mcp", 403, {kOwnOrigin, kOwnOrigin}},
                      HeadCase{"missing_header", false, {}, "/mcp", 401},
                      HeadCase{"repeated_correct_header", false, {"Bearer " + kToken, "Bearer " + kToken}, "/mcp", 401},
                      HeadCase{"lower_case_scheme", false, {"bearer " + kToken}, "/mcp", 401},
                      HeadCase{"two_spaces", false, {"Bearer  " + kToken}, "/mcp", 401},
                      HeadCase{"upper_case_token", false, {"Bearer " + upper(kToken)}, "/mcp", 401},
                      HeadCase{"other_token", false, {"Bearer " + std::string(64, 'b')}, "/mcp", 401},
                      HeadCase{"query", false, {"Bearer " + kToken}, "/mcp?a=1", 400},
                      HeadCase{"bare_question_mark", false, {"Bearer " + kToken}, "/mcp?", 400},
                      HeadCase{"other_path_passes", false, {"Bearer " + kToken}, "/other", std::nullopt}),
    [](const auto& info) { return info.param.name; });

struct BodyCase {
  std::string name;
  std::string body;
  std::optional<int> expected;
};

class GuardBody : public ::testing::TestWithParam<BodyCase> {};

TEST_P(GuardBody, RefusesNonJsonAndTheToken) {
  EXPECT_EQ(check_request_body(LocalAuth::from_token(kToken), GetParam().body), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, GuardBody,
                         ::testing::Values(BodyCase{"empty", "", std::nullopt},
                                           BodyCase{"json", R"({"jsonrpc":"2.0","method":"ping","id":1})", std::nullopt},
                                           BodyCase{"not_json", "{", 400},
                                           BodyCase{"token_inside", R"({"a":"x)" + kToken + R"(y"})", 400},
                                           BodyCase{"token_escaped", R"({"a":"\u0061)" + kToken.substr(1) + R"("})", 400}),
                         [](const auto& info) { return info.param.name; });

TEST(ConvertToolOutcome, RedactsTheTokenInTextAndStructuredContent) {
  auto answer = convert_tool_outcome(kToken, nlohmann::json{{"said", "x" + kToken}}, false);
  ASSERT_TRUE(answer) << answer.error().display();
  EXPECT_EQ((*answer)["structuredContent"]["said"], "x[REDACTED]");
  // The text item is the same object serialised, so redaction has to reach both copies.
  EXPECT_EQ((*answer)["content"][0]["text"], R"({"said":"x[REDACTED]"})");
  EXPECT_EQ((*answer)["isError"], false);
}

// The flag passed in is false, yet the answer is marked failed: an error outcome decides that by
// itself. The token is redacted from error messages too.
TEST(ConvertToolOutcome, AnErrorBecomesItsDisplayTextMarkedFailed) {
  auto answer = convert_tool_outcome(kToken, fail(AppError::conflict("busy " + kToken)), false);
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["structuredContent"], (nlohmann::json{{"error", "冲突: busy [REDACTED]"}}));
  EXPECT_EQ((*answer)["isError"], true);
}

// There are two outcomes by size: 600,000 characters still give an answer, with its content
// replaced by a fixed notice and marked failed, while 1,100,000 give an error and no answer at
// all. The exact bounds are not tested.
TEST(ConvertToolOutcome, SizeLimits) {
  auto big = convert_tool_outcome(kToken, nlohmann::json{{"x", std::string(600'000, 'z')}}, false);
  ASSERT_TRUE(big);
  EXPECT_FALSE(big->contains("structuredContent"));
  EXPECT_EQ((*big)["content"][0]["text"], "Desktop MCP response exceeded limit; inspect persisted result before retry");
  EXPECT_EQ((*big)["isError"], true);

  auto withheld = convert_tool_outcome(kToken, nlohmann::json{{"x", std::string(1'100'000, 'z')}}, false);
  ASSERT_FALSE(withheld);
  EXPECT_EQ(withheld.error().text(), "Desktop MCP result withheld");
}

}  // namespace
}  // namespace vlm::local_mcp
