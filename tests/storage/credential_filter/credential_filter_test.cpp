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
  std::string expected;  // compact JSON text after the walk
};

class CredentialWalk : public ::testing::TestWithParam<WalkCase> {};

TEST_P(CredentialWalk, RewritesWhatHoldsACredential) {
  const auto& c = GetParam();
  const CredentialFilter filter(c.credentials);
  auto value = nlohmann::json::parse(c.input);
  redact_credentials_in_value(filter, value);
  EXPECT_EQ(json::compact_text(value), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CredentialWalk,
    ::testing::Values(
        WalkCase{"InsideAString", {"sk-123"}, R"({"a":"key sk-123 here"})", R"({"a":"key [REDACTED] here"})"},
        WalkCase{"StringWithoutCredential", {"sk-123"}, R"({"a":"nothing"})", R"({"a":"nothing"})"},
        WalkCase{"KeyEqualToCredential", {"sk-123"}, R"({"sk-123":1})", R"({"[REDACTED]":1})"},
        WalkCase{"DigitsInANumber", {"4242"}, R"({"n":142420,"m":17})", R"({"m":17,"n":"1[REDACTED]0"})"},
        WalkCase{"LiteralsStayUnlessTheirTextMatches", {"tru"}, R"([true,false,null])", R"(["[REDACTED]e",false,null])"},
        WalkCase{"CollidingKeysKeepTheLaterOne", {"zz"}, R"({"[REDACTED]":"first","zz":"second"})",
                 R"({"[REDACTED]":"second"})"},
        WalkCase{"EveryDepth", {"tok"}, R"([[["tok"]],{"a":{"b":["xtokx",1]}}])", R"([[["[REDACTED]"]],{"a":{"b":["x[REDACTED]x",1]}}])"},
        WalkCase{"LongestCredentialFirst", {"abc", "abcdef"}, R"(["abcdef abc"])", R"(["[REDACTED] [REDACTED]"])"},
        WalkCase{"QuoteAndBackslashFoundAsTheyStand", {R"(a"b\c)"}, R"(["x a\"b\\c y"])", R"(["x [REDACTED] y"])"}),
    [](const ::testing::TestParamInfo<WalkCase>& info) { return info.param.label; });

TEST(CredentialFilterResult, IsWithheldWhenACredentialShowsOnlyInTheWrittenText) {
  // Written as {"ab":"cd"}: the credential spans the end of the key and the start of its value.
  const CredentialFilter filter({R"(b":"c)"});
  auto result = filter_mcp_result_credentials(filter, nlohmann::json::parse(R"({"ab":"cd"})"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), AppError::other("MCP result withheld by credential filter"));
}

TEST(CredentialFilterResult, AnEscapedCredentialIsFoundInTheWrittenText) {
  const CredentialFilter filter({"q\"t"});
  EXPECT_TRUE(filter.contains_credential(R"({"a":"q\"t"})"));
  auto result = filter_mcp_result_credentials(filter, nlohmann::json::parse(R"({"a":"q\"t"})"));
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(json::compact_text(*result), R"({"a":"[REDACTED]"})");
}

TEST(CredentialFilterResult, AnEmptyFilterLeavesTheResultAsItCame) {
  const CredentialFilter filter({"", ""});
  EXPECT_TRUE(filter.empty());
  const auto input = nlohmann::json::parse(R"({"token":"[REDACTED] sk-1","n":1})");
  auto result = filter_mcp_result_credentials(filter, input);
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, input);
  EXPECT_EQ(filter.redact_credential_text("sk-1"), "sk-1");
}

}  // namespace
}  // namespace vlm::credential_filter
