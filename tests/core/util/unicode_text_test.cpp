/*
 * Checks trimming, splitting, counting, cutting and lower-casing of UTF-8 text by Unicode's rules,
 * not by bytes or ASCII alone. The word-joining test at the end covers white space and case
 * together, in one call.
 */
#include "core/util/text_checks.hpp"
#include "core/util/unicode_text.hpp"

#include <gtest/gtest.h>

namespace vlm::util {
namespace {

TEST(UnicodeText, TrimsUnicodeWhiteSpaceOnly) {
  // The ideographic space, the tab and the no-break space go from the ends, while the space
  // between a and b stays.
  EXPECT_EQ(trim_white_space("\u3000 a b\t\u00a0"), "a b");
  EXPECT_EQ(trim_white_space("   "), "");
  EXPECT_EQ(trim_white_space("\u200bx"), "\u200bx");  // zero-width space is not White_Space
}

TEST(UnicodeText, SplitsAtRunsOfWhiteSpace) {
  // White space at either end gives no empty piece, and two ideographic spaces make one break.
  const auto pieces = split_white_space("  安装\u3000\u3000Mod  A ");
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(pieces[0], "安装");
  EXPECT_EQ(pieces[1], "Mod");
  EXPECT_EQ(pieces[2], "A");
}

TEST(UnicodeText, CountsAndCutsCharacters) {
  // The text takes 1 + 3 + 4 = 8 bytes but counts as 3, one for each code point.
  EXPECT_EQ(character_count("a安😀"), 3u);
  EXPECT_EQ(first_characters("a安😀b", 3), "a安😀");
}

struct LowerCase {
  const char* name;
  const char* text;
  const char* lower;
};

class LowerCaseFull : public ::testing::TestWithParam<LowerCase> {};

TEST_P(LowerCaseFull, MapsByTheFullUnicodeRules) { EXPECT_EQ(lower_case_full(GetParam().text), GetParam().lower); }

// Lower-casing can change the length: "İ" becomes two code points, i and U+0307. The sigma ending
// a word becomes ς, not σ, so the result depends on neighbouring letters. The byte FF is replaced
// by U+FFFD, not dropped; its literal is split because "\xffB" would read B as another hex digit.
INSTANTIATE_TEST_SUITE_P(Cases, LowerCaseFull,
                         ::testing::Values(LowerCase{"Ascii", "SkyRIM", "skyrim"},
                                           LowerCase{"AsciiPathWithMarksAndDigits", "C:\\Data/Mods_2/A-B [Z]~.ESP",
                                                     "c:\\data/mods_2/a-b [z]~.esp"},
                                           LowerCase{"KelvinSignBecomesAsciiK", "\u212A", "k"},
                                           LowerCase{"FinalSigmaAtWordEnd", "ΟΔΟΣ", "οδος"},
                                           LowerCase{"MultiCharacterMapping", "İ", "i\u0307"},
                                           LowerCase{"PathWithUmlaut", "Data/ÄBC.esp", "data/äbc.esp"},
                                           LowerCase{"CapitalSharpS", "\u1E9E", "\u00DF"},
                                           LowerCase{"NoWidthFolding", "ＡＢ", "ａｂ"},
                                           LowerCase{"IllFormedByteBecomesReplacement",
                                                     "A\xff"
                                                     "B",
                                                     "a\uFFFDb"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(UnicodeText, LowerCaseWordsJoinsWithOneSpace) {
  EXPECT_EQ(lower_case_words("  Stardew   VALLEY "), "stardew valley");
  EXPECT_EQ(lower_case_words("\u3000Ä\tÖ"), "ä ö");
  // Text of white space alone has no words, so nothing is joined.
  EXPECT_EQ(lower_case_words(" \t "), "");
}

}  // namespace
}  // namespace vlm::util
