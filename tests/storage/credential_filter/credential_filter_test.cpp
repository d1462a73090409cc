/*
 * Checks how known secrets are replaced by [REDACTED] in plain text and in JSON results. A filter
 * is built once from a list of secrets and then used in three ways: on a text, on a JSON value
 * walked in place, and on a whole result, which is walked and then checked again in its written
 * form. The single-secret functions at the end need no filter and work on the text directly.
 * Expected values are mostly compact JSON text, so the order of keys and the change of a number
 * into a string show up in the comparison.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/json/value.hpp"
#include "storage/credential_filter/credential_filter.hpp"

namespace vlm::credential_filter {
namespace {

struct WalkCase {
  std::string label;
  std::vector<std::string> credentials;
  std::string input;
  // Object keys come out sorted, whatever their order in the input: "n" before "m" is expected
  // back as "m" before "n".
  std::string expected;  // compact JSON text after the walk
};

class CredentialWalk : public ::testing::TestWithParam<WalkCase> {};

TEST_P(CredentialWalk, RewritesWhatHoldsACredential) {
  const auto& c = GetParam();
  const auto filter = build_mcp_credential_filter(c.credentials).value();
  auto value = nlohmann::json::parse(c.input);
  // Changes the value in place, keys as well as values.
  redact_credentials_in_value(filter, value);
  EXPECT_EQ(json::compact_text(value), c.expected);
}

// Numbers and literals are searched by their text and become strings only on a match: 142420 holds
// 4242 and turns into "1[REDACTED]0", while 17 stays a number. In the case of colliding keys
// "[REDACTED]" sorts before "zz", so the value of "zz" comes later and replaces "first".
INSTANTIATE_TEST_SUITE_P(
    Cases, CredentialWalk,
    ::testing::Values(
        WalkCase{"InsideAString", {"sk-123"}, R"({"a":"key sk-123 here"})", R"({"a":"key [REDACTED] here"})"},
        WalkCase{"StringWithoutCredential", {"sk-123"}, R"({"a":"nothing"})", R"({"a":"nothing"})"},
        WalkCase{"KeyEqualToCredential", {"sk-123"}, R"({"sk-123":1})", R"({"[REDACTED]":1})"},
        WalkCase{"DigitsInANumber", {"4242"}, R"({"n":142420,"m":17})", R"({"m":17,"n":"1[REDACTED]0"})"},
        WalkCase{"LiteralsStayUnlessTheirTextMatches", {"tru"}, R"([true,false,null])", R"(["[REDACTED]e",false,null])"},
        WalkCase{
            "CollidingKeysKeepTheLaterOne", {"zz"}, R"({"[REDACTED]":"first","zz":"second"})", R"({"[REDACTED]":"second"})"},
        WalkCase{"EveryDepth",
                 {"tok"},
                 R"([[["tok"]],{"a":{"b":["xtokx",1]}}])",
                 R"([[["[REDACTED]"]],{"a":{"b":["x[REDACTED]x",1]}}])"},
        WalkCase{"LongestCredentialFirst", {"abc", "abcdef"}, R"(["abcdef abc"])", R"(["[REDACTED] [REDACTED]"])"},
        WalkCase{"QuoteAndBackslashFoundAsTheyStand", {R"(a"b\c)"}, R"(["x a\"b\\c y"])", R"(["x [REDACTED] y"])"}),
    [](const ::testing::TestParamInfo<WalkCase>& info) { return info.param.label; });

TEST(CredentialFilterResult, IsWithheldWhenACredentialShowsOnlyInTheWrittenText) {
  // Written as {"ab":"cd"}: the credential spans the end of the key and the start of its value.
  const auto filter = build_mcp_credential_filter({R"(b":"c)"}).value();
  // The walk looks at "ab" and "cd" one at a time and finds nothing in either. The check of the
  // written text then finds the credential across the two, where no single string could be
  // replaced, so the whole result is held back.
  auto result = filter_mcp_result_credentials(filter, nlohmann::json::parse(R"({"ab":"cd"})"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), AppError::other("MCP result withheld by credential filter"));
}

TEST(CredentialFilterResult, AnEscapedCredentialIsFoundInTheWrittenText) {
  const auto filter = build_mcp_credential_filter({"q\"t"}).value();
  EXPECT_TRUE(credential_filter_matches(filter, R"({"a":"q\"t"})"));
  // In the parsed value the string is q"t without the backslash. The walk replaces it there, so
  // the written text no longer matches and the result is passed on instead of withheld.
  auto result = filter_mcp_result_credentials(filter, nlohmann::json::parse(R"({"a":"q\"t"})"));
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(json::compact_text(*result), R"({"a":"[REDACTED]"})");
}

TEST(CredentialFilterResult, AnEmptyFilterLeavesTheResultAsItCame) {
  // Empty secrets are dropped while building. An empty pattern would match at every position of
  // every text.
  const auto filter = build_mcp_credential_filter({"", ""}).value();
  EXPECT_TRUE(filter.empty());
  const auto input = nlohmann::json::parse(R"({"token":"[REDACTED] sk-1","n":1})");
  auto result = filter_mcp_result_credentials(filter, input);
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, input);
  EXPECT_EQ(redact_credential_matches(filter, "sk-1"), "sk-1");
  EXPECT_FALSE(credential_filter_matches(filter, "sk-1"));
}

TEST(CredentialFilter, TheLongerSecretWinsAtTheSamePlace) {
  const auto filter = build_mcp_credential_filter({"abc", "abcdef"}).value();
  EXPECT_EQ(redact_credential_matches(filter, "xabcdefy"), "x[REDACTED]y");
  // At the start "abcdef" fails against "abcabc", so "abc" is taken. The search goes on behind it,
  // where "abcde" is one character short of the longer secret, and "de" is left over.
  EXPECT_EQ(redact_credential_matches(filter, "abcabcde"), "[REDACTED][REDACTED]de");
}

TEST(CredentialFilter, ASecretWithAQuotationMarkIsFoundInBothForms) {
  const auto filter = build_mcp_credential_filter({"ab\"cd"}).value();
  // One secret gives two patterns when JSON escaping changes it. The escaped form has six
  // characters against five and so stands first.
  EXPECT_EQ(filter.patterns(), (std::vector<std::string>{"ab\\\"cd", "ab\"cd"}));
  EXPECT_EQ(redact_credential_matches(filter, "raw ab\"cd, escaped ab\\\"cd"), "raw [REDACTED], escaped [REDACTED]");
  // The escaped form in the written text of a result is withheld after the walk cleaned nothing.
  EXPECT_TRUE(credential_filter_matches(filter, json::compact_text(nlohmann::json("ab\"cd"))));
}

TEST(CredentialFilter, OrderAndRepeatsOfTheSecretsDoNotMatter) {
  const auto a = build_mcp_credential_filter({"tok1", "b", "tok1", "a.b"}).value();
  const auto b = build_mcp_credential_filter({"a.b", "tok1", "b"}).value();
  EXPECT_EQ(a.patterns(), b.patterns());
  // Sorted from longest to shortest with the repeat removed. This order lets a longer secret win
  // over a shorter one that begins at the same place.
  EXPECT_EQ(a.patterns(), (std::vector<std::string>{"tok1", "a.b", "b"}));
  // Taken literally: the full stop is no wildcard.
  EXPECT_FALSE(credential_filter_matches(build_mcp_credential_filter({"a.b"}).value(), "axb"));
}

TEST(CredentialFilter, MatchingIsCaseSensitive) {
  const auto filter = build_mcp_credential_filter({"Secret"}).value();
  EXPECT_FALSE(credential_filter_matches(filter, "secret SECRET"));
  EXPECT_TRUE(credential_filter_matches(filter, "a Secret"));
}

TEST(CredentialFilter, FindsEveryOneOfManySecretsInOneText) {
  std::vector<std::string> secrets;
  std::string text;
  for (int i = 0; i < 200; ++i) {
    // The ending after the number keeps any secret from being the start of another: "key-1-value"
    // is no prefix of "key-19-value", so each pair of angle brackets holds exactly one match.
    secrets.push_back("key-" + std::to_string(i) + "-value");
    text += "<" + secrets.back() + ">";
  }
  const auto filter = build_mcp_credential_filter(secrets).value();
  std::string expected;
  for (int i = 0; i < 200; ++i) expected += "<[REDACTED]>";
  EXPECT_EQ(redact_credential_matches(filter, text), expected);
}

TEST(RedactSecretText, ReplacesEveryOccurrenceAndAnEmptySecretChangesNothing) {
  EXPECT_EQ(redact_secret_text("ab", "abab-aab"), "[REDACTED][REDACTED]-a[REDACTED]");
  EXPECT_EQ(redact_secret_text("", "abc"), "abc");
}

// A value whose compact text is exactly `bytes` long: ["xxx..."].
nlohmann::json result_of_length(std::size_t bytes) { return nlohmann::json::array({std::string(bytes - 4, 'x')}); }

TEST(RedactMcpResult, WorksOnAtMostOneMebibyteOfJson) {
  // 1'048'576 is 1024 * 1024 and still accepted. The limit applies to the text before replacement:
  // its 1'048'572 letters make 262'143 matches, and each grows from 4 to 10 characters, which
  // takes the output well past 1 MiB.
  auto exact = redact_mcp_result("xxxx", result_of_length(1'048'576));
  ASSERT_TRUE(exact) << exact.error().display();
  EXPECT_TRUE(json::compact_text(*exact).starts_with(R"(["[REDACTED][REDACTED])"));
  auto over = redact_mcp_result("xxxx", result_of_length(1'048'577));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), AppError::invalid("MCP result exceeds 1 MiB; inspect state before retry"));
}

TEST(RedactMcpResult, AnEmptySecretChangesNothingAndABrokenTextIsAJsonError) {
  const auto value = nlohmann::json::parse(R"({"a":"b"})");
  EXPECT_EQ(redact_mcp_result("", value).value(), value);
  // The replacement is made in the written text, which is then parsed again. That is why a secret
  // that is part of the JSON syntax, as in the next call, ends in an error and not in a changed
  // value.
  EXPECT_EQ(redact_mcp_result("b", value).value(), nlohmann::json::parse(R"({"a":"[REDACTED]"})"));
  auto broken = redact_mcp_result("\"", value);  // removing the quotation marks breaks the text
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind(), ErrorKind::Json);
}

}  // namespace
}  // namespace vlm::credential_filter
