#include "core/util/ascii_text.hpp"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace vlm::util {
namespace {

// Both byte folds are constexpr, so constant tables of names can use them.
static_assert(ascii_lower('Q') == 'q');
static_assert(ascii_upper('q') == 'Q');

// Names every parameterised case by its `name` field.
constexpr auto kCaseName = [](const auto& info) { return std::string(info.param.name); };

struct CharCase {
  const char* name;
  char c;
  char lower;
  char upper;
};

class AsciiChar : public ::testing::TestWithParam<CharCase> {};

TEST_P(AsciiChar, LowerChangesOnlyCapitalLetters) { EXPECT_EQ(ascii_lower(GetParam().c), GetParam().lower); }

TEST_P(AsciiChar, UpperChangesOnlySmallLetters) { EXPECT_EQ(ascii_upper(GetParam().c), GetParam().upper); }

// The bytes next to each letter range differ from a letter by the case bit alone, so a fold that
// flips that bit without checking the range turns them into letters.
INSTANTIATE_TEST_SUITE_P(Cases, AsciiChar,
                         ::testing::Values(CharCase{"FirstCapital", 'A', 'a', 'A'}, CharCase{"LastCapital", 'Z', 'z', 'Z'},
                                           CharCase{"FirstSmall", 'a', 'a', 'A'}, CharCase{"LastSmall", 'z', 'z', 'Z'},
                                           CharCase{"AtSignBeforeCapitals", '@', '@', '@'},
                                           CharCase{"BracketAfterCapitals", '[', '[', '['},
                                           CharCase{"BacktickBeforeSmalls", '`', '`', '`'},
                                           CharCase{"BraceAfterSmalls", '{', '{', '{'}, CharCase{"Digit", '7', '7', '7'},
                                           CharCase{"Latin1CapitalUmlautByte", '\xC4', '\xC4', '\xC4'},
                                           CharCase{"Latin1SmallUmlautByte", '\xE4', '\xE4', '\xE4'},
                                           CharCase{"HighestByte", '\xFF', '\xFF', '\xFF'}),
                         kCaseName);

struct TextCase {
  const char* name;
  std::string_view text;
  std::string_view lower;
  std::string_view upper;
};

class AsciiText : public ::testing::TestWithParam<TextCase> {};

TEST_P(AsciiText, LowercaseChangesOnlyCapitalLetters) { EXPECT_EQ(ascii_lowercase(GetParam().text), GetParam().lower); }

TEST_P(AsciiText, UppercaseChangesOnlySmallLetters) { EXPECT_EQ(ascii_uppercase(GetParam().text), GetParam().upper); }

INSTANTIATE_TEST_SUITE_P(Cases, AsciiText,
                         ::testing::Values(TextCase{"MixedName", "SkyRIM.esp", "skyrim.esp", "SKYRIM.ESP"},
                                           TextCase{"HexDigest", "0aF9", "0af9", "0AF9"},
                                           TextCase{"NeighboursOfLetters", "@[`{", "@[`{", "@[`{"},
                                           TextCase{"Utf8UmlautsUntouched", "Äa ä", "Äa ä", "ÄA ä"},
                                           TextCase{"HighBytesUntouched", "\x80q\xC4", "\x80q\xC4", "\x80Q\xC4"},
                                           TextCase{"EmbeddedNul", std::string_view("A\0b", 3), std::string_view("a\0b", 3),
                                                    std::string_view("A\0B", 3)},
                                           TextCase{"Empty", "", "", ""}),
                         kCaseName);

struct PairCase {
  const char* name;
  std::string_view text;
  std::string_view other;
  bool expected;
};

class EqualIgnoringAsciiCase : public ::testing::TestWithParam<PairCase> {};

TEST_P(EqualIgnoringAsciiCase, ComparesFoldedBytesOfEqualLength) {
  EXPECT_EQ(equal_ignoring_ascii_case(GetParam().text, GetParam().other), GetParam().expected);
  EXPECT_EQ(equal_ignoring_ascii_case(GetParam().other, GetParam().text), GetParam().expected) << "swapped";
}

INSTANTIATE_TEST_SUITE_P(Cases, EqualIgnoringAsciiCase,
                         ::testing::Values(PairCase{"Identical", "content-type", "content-type", true},
                                           PairCase{"OtherCase", "Content-Type", "cONTENT-tYPE", true},
                                           PairCase{"HexDigestsOfEitherCase", "ABCDEF0123", "abcdef0123", true},
                                           PairCase{"BothEmpty", "", "", true}, PairCase{"OneEmpty", "", "a", false},
                                           PairCase{"LongerByOne", "exe", "exe.", false},
                                           PairCase{"DifferentLetter", "unc", "unx", false},
                                           PairCase{"AtSignIsNotBacktick", "@", "`", false},
                                           PairCase{"BracketIsNotBrace", "[", "{", false},
                                           PairCase{"Utf8UmlautsKeepTheirCase", "Ä", "ä", false},
                                           PairCase{"Latin1UmlautBytesKeepTheirCase", "\xC4", "\xE4", false}),
                         kCaseName);

class StartsWithIgnoringAsciiCase : public ::testing::TestWithParam<PairCase> {};

TEST_P(StartsWithIgnoringAsciiCase, ComparesTheFoldedStart) {
  EXPECT_EQ(starts_with_ignoring_ascii_case(GetParam().text, GetParam().other), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StartsWithIgnoringAsciiCase,
    ::testing::Values(PairCase{"OtherCase", "Text/Event-Stream; charset=utf-8", "text/event-stream", true},
                      PairCase{"WholeText", "ABC", "abc", true}, PairCase{"EmptyPrefix", "abc", "", true},
                      PairCase{"BothEmpty", "", "", true}, PairCase{"EmptyText", "", "a", false},
                      PairCase{"TextShorterThanPrefix", "text/event", "text/event-stream", false},
                      PairCase{"PrefixOnlyLaterInText", "xabc", "abc", false},
                      PairCase{"AtSignIsNotBacktick", "@bc", "`bc", false},
                      PairCase{"Utf8UmlautsKeepTheirCase", "Äb", "äb", false}),
    kCaseName);

class EndsWithIgnoringAsciiCase : public ::testing::TestWithParam<PairCase> {};

TEST_P(EndsWithIgnoringAsciiCase, ComparesTheFoldedEnd) {
  EXPECT_EQ(ends_with_ignoring_ascii_case(GetParam().text, GetParam().other), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, EndsWithIgnoringAsciiCase,
                         ::testing::Values(PairCase{"OtherCase", "Archive.7Z.PART", ".part", true},
                                           PairCase{"WholeText", ".EXE", ".exe", true},
                                           PairCase{"EmptySuffix", "abc", "", true}, PairCase{"BothEmpty", "", "", true},
                                           PairCase{"EmptyText", "", "a", false},
                                           PairCase{"TextShorterThanSuffix", "part", ".part", false},
                                           PairCase{"SuffixOnlyEarlierInText", ".partx", ".part", false},
                                           PairCase{"BracketIsNotBrace", "a[", "a{", false},
                                           PairCase{"Utf8UmlautsKeepTheirCase", "fileÄ", "fileä", false}),
                         kCaseName);

struct NameCase {
  const char* name;
  std::string_view file_name;
  bool expected;
};

class IsEnvFileName : public ::testing::TestWithParam<NameCase> {};

TEST_P(IsEnvFileName, MatchesKeyFileNamesInAnyCase) {
  EXPECT_EQ(is_env_file_name(GetParam().file_name), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IsEnvFileName,
    ::testing::Values(NameCase{"Plain", ".env", true}, NameCase{"UpperCase", ".ENV", true},
                      NameCase{"WithSuffix", ".env.local", true}, NameCase{"MixedCaseWithSuffix", ".Env.Production", true},
                      NameCase{"EmptySuffix", ".env.", true}, NameCase{"NonAsciiSuffix", ".env.Ä", true},
                      NameCase{"NoLeadingDot", "env", false}, NameCase{"LongerWord", ".envrc", false},
                      NameCase{"EnvAsExtension", "x.env", false}, NameCase{"Empty", "", false},
                      NameCase{"Shorter", ".en", false}, NameCase{"InvalidUtf8First", "\xff.env", false},
                      NameCase{"InvalidUtf8Suffix", ".env.\xff", false}),
    kCaseName);

}  // namespace
}  // namespace vlm::util
