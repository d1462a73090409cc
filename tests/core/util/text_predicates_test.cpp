/*
 * Pins down the edges of four text checks: the length and alphabet of a hex digest, a date-shaped
 * version against a cut-off, a number against its decimal spelling, and two decimal ids by value.
 * The last one runs from a table, with a named test for each row.
 */
#include "core/util/text_predicates.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vlm::util {
namespace {

TEST(IsHexDigestText, AcceptsOnly32Or64HexDigits) {
  EXPECT_TRUE(is_hex_digest_text(std::string(64, 'A')));
  EXPECT_TRUE(is_hex_digest_text(std::string(32, '0')));
  EXPECT_FALSE(is_hex_digest_text(std::string(63, 'a')));
  EXPECT_FALSE(is_hex_digest_text(std::string(65, 'a')));
  // The length is right at 63 + 1 = 64, so only the "g" can cause the refusal.
  EXPECT_FALSE(is_hex_digest_text(std::string(63, 'a') + "g"));
  EXPECT_FALSE(is_hex_digest_text(""));
}

TEST(IsRecentProtocolVersion, IsTheDateOrLater) {
  EXPECT_TRUE(is_recent_protocol_version("2026-07-28"));
  EXPECT_TRUE(is_recent_protocol_version("2027-01-01"));
  EXPECT_FALSE(is_recent_protocol_version("2025-11-25"));
  // One character short of the accepted date; as a prefix of it, this text also sorts before it.
  EXPECT_FALSE(is_recent_protocol_version("2026-07-2"));
  EXPECT_FALSE(is_recent_protocol_version(std::nullopt));
}

TEST(DecimalTextDiffers, ComparesWithThePlainDecimalForm) {
  EXPECT_TRUE(decimal_text_differs(7, "07"));
  EXPECT_FALSE(decimal_text_differs(7, "7"));
  // With no number to compare, the text counts as different.
  EXPECT_TRUE(decimal_text_differs(std::nullopt, "7"));
  EXPECT_FALSE(decimal_text_differs(4294967295U, "4294967295"));
}

struct DecimalCase {
  // Becomes part of the test's name, so it must be unique and hold only letters, digits or
  // underscores.
  std::string name;
  std::string a;
  std::string b;
  bool equal;
};

class DecimalIdsEqual : public ::testing::TestWithParam<DecimalCase> {};

TEST_P(DecimalIdsEqual, ComparesTheNumbers) { EXPECT_EQ(decimal_ids_equal(GetParam().a, GetParam().b), GetParam().equal); }

// "+7" and "007" both read as 7. Several rows compare a text with itself and still expect false:
// "", "+" and 18446744073709551616, which is 2^64 and one past the largest 64-bit value. Plain
// text equality would fail them.
INSTANTIATE_TEST_SUITE_P(
    Cases, DecimalIdsEqual,
    ::testing::Values(DecimalCase{"PlusAndLeadingZeros", "+7", "007", true}, DecimalCase{"BothEmpty", "", "", false},
                      DecimalCase{"LonePlus", "+", "+", false}, DecimalCase{"LeadingSpace", " 7", "7", false},
                      DecimalCase{"NegativeZero", "-0", "0", false},
                      DecimalCase{"LargestValue", "18446744073709551615", "18446744073709551615", true},
                      DecimalCase{"PastTheLargest", "18446744073709551616", "18446744073709551616", false},
                      DecimalCase{"Different", "12", "13", false}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace vlm::util
