/*
 * Checks trimming, splitting, counting and lower-casing of UTF-8 text beyond ASCII.
 */
#include "util/text_checks.hpp"
#include "util/unicode_text.hpp"

#include <gtest/gtest.h>

namespace vlm::util {
namespace {

TEST(UnicodeText, TrimsUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trim_white_space("\u3000 a b\t\u00a0"), "a b");
  EXPECT_EQ(trim_white_space("   "), "");
  EXPECT_EQ(trim_white_space("\u200bx"), "\u200bx");  // zero-width space is not White_Space
}

TEST(UnicodeText, SplitsAtRunsOfWhiteSpace) {
  // The doubled ideographic space yields no empty piece, nor do the outer spaces.
  const auto pieces = split_white_space("  安装\u3000\u3000Mod  A ");
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(pieces[0], "安装");
  EXPECT_EQ(pieces[1], "Mod");
  EXPECT_EQ(pieces[2], "A");
}

TEST(UnicodeText, CountsAndCutsCharacters) {
  // Counts code points, not bytes: 1 + 3 + 4 bytes give 3.
  EXPECT_EQ(character_count("a安😀"), 3u);
  EXPECT_EQ(first_characters("a安😀b", 3), "a安😀");
}

TEST(UnicodeText, LowerCasesFullyAndTurnsBadBytesIntoReplacementCharacters) {
  EXPECT_EQ(full_lowercase("Data/ÄBC.esp"), "data/äbc.esp");
  // Full case mapping may lengthen text: one code point becomes two here.
  EXPECT_EQ(full_lowercase("\u0130"), "i\u0307");
  EXPECT_EQ(full_lowercase("\u1E9E"), "\u00DF");
  EXPECT_EQ(full_lowercase("a\xff"), "a\uFFFD");
}

}  // namespace
}  // namespace vlm::util
