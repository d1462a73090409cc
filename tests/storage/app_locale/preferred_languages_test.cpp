/*
 * Runs the choice of the interface language on fixed input: language tags are matched to supported
 * codes, and environment variables are turned into the list of tags that the match takes. The two
 * steps are tested apart, each from a table of named cases, and then chained in the last test. The
 * environment is passed in as a lookup function, so the process's real variables play no part and
 * no test has to set or restore them.
 */
#include <gtest/gtest.h>

#include <map>

#include "storage/app_locale/preferred_languages.hpp"
#include "storage/app_locale/supported_locales.hpp"

namespace vlm::app_locale {
namespace {

struct MatchCase {
  // Becomes the last part of the test's name, so it must be unique in the table and hold nothing
  // but ASCII letters, digits and underscores.
  std::string name;
  std::vector<std::string> preferred;
  // Views of string literals, which live as long as the program; a view of a temporary string
  // would dangle by the time the test runs. No value means that no entry matched and the caller
  // has to fall back.
  std::optional<std::string_view> expected;
};

class MatchPreferredLanguage : public ::testing::TestWithParam<MatchCase> {};

TEST_P(MatchPreferredLanguage, PicksTheFirstSupportedPrimaryLanguage) {
  EXPECT_EQ(match_preferred_language(GetParam().preferred), GetParam().expected);
}

// The primary part ends at the first separator of either style: "zh-TW" at the hyphen,
// "de_DE.UTF-8" at the underscore, "ja.eucJP" at the full stop, "ru@latin" at the at sign. What
// follows it has no say, so "zh-TW" still gives "zh-CN".
INSTANTIATE_TEST_SUITE_P(
    Cases, MatchPreferredLanguage,
    ::testing::Values(MatchCase{"FirstSupportedWins", {"fr-CA", "en-US"}, "fr"},     //
                      MatchCase{"ChineseOtherRegion", {"zh-TW"}, "zh-CN"},           // region never matters
                      MatchCase{"PortugueseOtherRegion", {"pt-PT"}, "pt-BR"},        //
                      MatchCase{"UpperCaseTag", {"EN-US"}, "en"},                    // case of A-Z ignored
                      MatchCase{"UnsupportedOnly", {"nb-NO"}, std::nullopt},         //
                      MatchCase{"LaterEntryMatches", {"nb-NO", "de-DE"}, "de"},      // later entries still count
                      MatchCase{"PosixNameWithCodeset", {"de_DE.UTF-8"}, "de"},      // POSIX locale names
                      MatchCase{"PosixNameWithLegacyCodeset", {"ja.eucJP"}, "ja"},   //
                      MatchCase{"PosixNameWithModifier", {"ru@latin"}, "ru"},        //
                      MatchCase{"SurroundingWhiteSpace", {"  it-IT  "}, "it"},       // surrounding white space
                      MatchCase{"BareChinese", {"zh"}, "zh-CN"},                     //
                      MatchCase{"UnderscoreRegion", {"ko_KR"}, "ko"},                //
                      MatchCase{"NumericRegion", {"es-419"}, "es"},                  //
                      MatchCase{"WordStartingWithCode", {"english"}, std::nullopt},  // whole primary part compared
                      MatchCase{"EmptyEntry", {""}, std::nullopt},                   //
                      MatchCase{"EmptyList", {}, std::nullopt}),
    [](const ::testing::TestParamInfo<MatchCase>& info) { return info.param.name; });

TEST(SupportedLocales, AreTheTenCodesExactly) {
  for (auto code : {"zh-CN", "en", "ja", "ko", "de", "fr", "es", "pt-BR", "ru", "it"}) {
    EXPECT_TRUE(is_supported_app_locale(code)) << code;
  }
  // The check is exact in case and region, unlike the match: "EN-US" is matched to "en" and "zh"
  // to "zh-CN", yet neither passes here as a code.
  for (auto code : {"zh-cn", "zh", "pt", "pt-br", "EN", "en-US", "", " de", "nb"}) {
    EXPECT_FALSE(is_supported_app_locale(code)) << code;
  }
  EXPECT_EQ(kSupportedLocales.front().code, "zh-CN");
  EXPECT_EQ(kSupportedLocales.front().native_name, "简体中文");
  EXPECT_EQ(kSupportedLocales.back().code, "it");
}

struct EnvCase {
  std::string name;
  // The transparent comparator std::less<> lets find() take the string_view of the lookup without
  // building a std::string first.
  std::map<std::string, std::string, std::less<>> env;
  std::vector<std::string> expected;
};

class PreferredLanguagesFromEnvironment : public ::testing::TestWithParam<EnvCase> {};

TEST_P(PreferredLanguagesFromEnvironment, ListsLanguageThenTheMessagesLocale) {
  const auto& env = GetParam().env;
  // Keeps an absent variable (no value) apart from one set to an empty string, so the case
  // EmptyLcAllCountsAsUnset really hands an empty LC_ALL to the code under test.
  auto lookup = [&](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  EXPECT_EQ(preferred_languages_from(lookup), GetParam().expected);
}

// LANGUAGE is split at its colons and comes first, then at most one of LC_ALL, LC_MESSAGES and
// LANG follows. "::POSIX:ru" splits into two empty entries, "POSIX" and "ru", of which "ru" is
// left, and a LANG of "C" adds nothing to it.
INSTANTIATE_TEST_SUITE_P(
    Cases, PreferredLanguagesFromEnvironment,
    ::testing::Values(EnvCase{"NothingSet", {}, {}}, EnvCase{"LangOnly", {{"LANG", "de_DE.UTF-8"}}, {"de_DE.UTF-8"}},
                      EnvCase{"LanguageListThenLang",
                              {{"LANGUAGE", "fr_CA:en_US"}, {"LANG", "de_DE.UTF-8"}},
                              {"fr_CA", "en_US", "de_DE.UTF-8"}},
                      // LC_ALL overrides LC_MESSAGES, which overrides LANG.
                      EnvCase{"LcAllOverridesTheRest",
                              {{"LC_ALL", "ja_JP.UTF-8"}, {"LC_MESSAGES", "ko_KR"}, {"LANG", "de_DE"}},
                              {"ja_JP.UTF-8"}},
                      EnvCase{"LcMessagesOverridesLang", {{"LC_MESSAGES", "ko_KR"}, {"LANG", "de_DE"}}, {"ko_KR"}},
                      // An empty variable counts as unset; "C" and "POSIX" name no language.
                      EnvCase{"EmptyLcAllCountsAsUnset", {{"LC_ALL", ""}, {"LANG", "it_IT"}}, {"it_IT"}},
                      EnvCase{"CLocaleNamesNoLanguage", {{"LANG", "C.UTF-8"}}, {}},
                      EnvCase{"PosixAndEmptyEntriesSkipped", {{"LANGUAGE", "::POSIX:ru"}, {"LANG", "C"}}, {"ru"}}),
    [](const ::testing::TestParamInfo<EnvCase>& info) { return info.param.name; });

// The whole chain as the program runs it without a stored choice.
TEST(PreferredLanguagesFromEnvironment, FeedsTheMatchInOrder) {
  auto lookup = [](std::string_view name) -> std::optional<std::string> {
    if (name == "LANGUAGE") return "nb_NO:pt_PT";
    if (name == "LANG") return "en_US.UTF-8";
    return std::nullopt;
  };
  // The list is nb_NO, pt_PT, en_US.UTF-8. The first is not supported, so the second decides; had
  // LANG come before LANGUAGE, the answer would be "en".
  EXPECT_EQ(match_preferred_language(preferred_languages_from(lookup)), "pt-BR");
}

}  // namespace
}  // namespace vlm::app_locale
