/*
 * Checks which search queries may leave the machine: each case pairs a query and a wanted count
 * with the refusal it must meet, or with none. One parameterized test runs them all through
 * validate_public_search_query. The refusals fall into four groups: empty or control characters,
 * too large, private paths and local addresses.
 */
#include <gtest/gtest.h>

#include <string>

#include "web/search/public_query.hpp"

namespace vlm::web_search {
namespace {

struct QueryCase {
  std::string name;
  std::string query;
  std::uint64_t count;
  std::string refusal;  // empty: accepted
};

class PublicQueries : public ::testing::TestWithParam<QueryCase> {};

TEST_P(PublicQueries, FollowTheRulesInOrder) {
  auto checked = validate_public_search_query(GetParam().query, GetParam().count);
  // An accepted query must come back unchanged, byte for byte. For a refused one only the text is
  // compared, as that is what tells the reasons apart.
  if (GetParam().refusal.empty()) {
    ASSERT_TRUE(checked) << checked.error().debug();
    EXPECT_EQ(*checked, GetParam().query);
  } else {
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().text(), GetParam().refusal);
  }
}

// The size is that of the query as a JSON string: 262014 letters and two quotes make 262016 bytes
// and pass, one letter more does not. A quote takes two bytes when escaped, so 262013 letters and
// one quote make 262017 and are refused. A count of zero shares the refusal for empty queries.
// Closing parentheses after an address must neither hide a loopback host nor spoil a public link,
// and "1/2" must not be taken for a path.
INSTANTIATE_TEST_SUITE_P(
    Queries, PublicQueries,
    ::testing::Values(QueryCase{"PlainWords", "Mystery Quest game", 5, ""},
                      QueryCase{"PublicAddress", "see https://example.org/wiki/Game", 5, ""},
                      QueryCase{"FractionIsNoPath", "Half-Life 1/2 game", 5, ""},
                      QueryCase{"Empty", "", 5, std::string(kQueryEmptyOrControlText)},
                      QueryCase{"WhiteSpaceOnly", " \u3000 ", 5, std::string(kQueryEmptyOrControlText)},
                      QueryCase{"ControlCharacter", "game\x01", 5, std::string(kQueryEmptyOrControlText)},
                      QueryCase{"DirectionOverride", "game \u202e", 5, std::string(kQueryEmptyOrControlText)},
                      QueryCase{"CountZero", "game", 0, std::string(kQueryEmptyOrControlText)},
                      QueryCase{"TooLarge", std::string(262017, 'a'), 5, std::string(kQueryTooLargeText)},
                      QueryCase{"AbsolutePath", "game /home/me/Games", 5, std::string(kQueryPrivatePathText)},
                      QueryCase{"HomePath", "~/Games", 5, std::string(kQueryPrivatePathText)},
                      QueryCase{"DrivePath", "C:\\Games\\Quest", 5, std::string(kQueryPrivatePathText)},
                      QueryCase{"FileAddress", "file://x", 5, std::string(kQueryPrivatePathText)},
                      QueryCase{"LoopbackAddress", "http://127.0.0.1:8080/x", 5, std::string(kQueryLocalUrlText)},
                      QueryCase{"LocalHost", "https://localhost/x", 5, std::string(kQueryLocalUrlText)},
                      QueryCase{"PrivateNetwork", "http://192.168.1.4/", 5, std::string(kQueryLocalUrlText)},
                      QueryCase{"Credentials", "https://user:pw@example.org/", 5, std::string(kQueryLocalUrlText)},
                      QueryCase{"LinkInParentheses", "quest (https://example.org/wiki/Quest_(game))", 5, ""},
                      QueryCase{"LoopbackInParentheses", "quest (http://127.0.0.1)", 5, std::string(kQueryLocalUrlText)},
                      QueryCase{"ReservedTestDomain", "see https://mods.test/x", 5, std::string(kQueryLocalUrlText)},
                      QueryCase{"LargestJsonForm", std::string(262014, 'a'), 5, ""},
                      QueryCase{"JsonFormOneByteOver", std::string(262015, 'a'), 5, std::string(kQueryTooLargeText)},
                      QueryCase{"QuoteAddsToJsonForm", "\"" + std::string(262013, 'a'), 5, std::string(kQueryTooLargeText)},
                      QueryCase{"TabIsControl", "quest\tgame", 5, std::string(kQueryEmptyOrControlText)}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace vlm::web_search
