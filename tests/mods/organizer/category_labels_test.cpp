// Category labels, the locale rule and the derived category tags of an install.
#include "mods/organizer/category_labels.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace vlm::mod_organizer {
namespace {

using nlohmann::json;

struct LocaleCase {
  const char* name;
  const char* locale;
  const char* row;  // nullptr: no row
};

class CategoryLocale : public ::testing::TestWithParam<LocaleCase> {};

TEST_P(CategoryLocale, SelectsTheRow) {
  // The lookup returns a pointer to a row, or null for a locale without one, so the test asserts
  // that it is not null before reading `locale`.
  const auto* row = mod_category_labels(GetParam().locale);
  if (GetParam().row == nullptr) {
    EXPECT_EQ(row, nullptr);
  } else {
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->locale, GetParam().row);
  }
}

// Case is ignored, and for Chinese an explicit script beats the region: "zh-TW" selects zh-Hant,
// but "zh-Hans-TW" selects zh-Hans. Plain "zh" also gives zh-Hans. Elsewhere the region is
// dropped, as in "pt-BR" to "pt".
INSTANTIATE_TEST_SUITE_P(
    Cases, CategoryLocale,
    ::testing::Values(LocaleCase{"TaiwanRegion", "zh-TW", "zh-Hant"}, LocaleCase{"LowerCaseScript", "zh-hant", "zh-Hant"},
                      LocaleCase{"ScriptAndRegion", "ZH-Hant-HK", "zh-Hant"}, LocaleCase{"ChineseAlone", "zh", "zh-Hans"},
                      LocaleCase{"Mainland", "zh-CN", "zh-Hans"}, LocaleCase{"Singapore", "zh-SG", "zh-Hans"},
                      LocaleCase{"ScriptWinsOverRegion", "zh-Hans-TW", "zh-Hans"},
                      LocaleCase{"BrazilianPortuguese", "pt-BR", "pt"}, LocaleCase{"UpperCaseEnglish", "EN-us", "en"},
                      LocaleCase{"Norwegian", "nb-NO", nullptr}, LocaleCase{"Empty", "", nullptr},
                      LocaleCase{"OverlongPrimary", "abcdefghijklmnop", nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ModCategoryForName, MatchesCanonicalNamesExactly) {
  EXPECT_EQ(mod_category_for_name("Visuals", "de"), "Grafik");
  // The name must match in case as well; "visuals" is unknown and gets the German label for Other.
  EXPECT_EQ(mod_category_for_name("visuals", "de"), "Sonstiges");
  // A locale without a row still gets a label here, whereas `mod_category_labels` returns null for
  // it.
  EXPECT_EQ(mod_category_for_name("Audio", "nb-NO"), "Audio");
  EXPECT_EQ(mod_category_for_name("Other", "fr"), "Autres");
}

struct DeriveCase {
  const char* name;
  const char* locale;
  const char* mod_name;
  const char* mod_type;
  // Expected to be an array of objects with a `path`, but null and entries without a path are
  // tolerated.
  json files;
  std::vector<std::string> expected;
};

class DeriveCategoryTags : public ::testing::TestWithParam<DeriveCase> {};

TEST_P(DeriveCategoryTags, DerivesLabelsInOrder) {
  const auto& c = GetParam();
  EXPECT_EQ(derive_category_tags(c.locale, c.mod_name, c.mod_type, c.files), c.expected);
}

// Labels come out once each and in category order. "Sound and Texture" gives Visuals before Audio
// although the text names sound first, and "Sound fixes" with `x.wav` reaches Audio by two routes
// but lists it once. Other appears only when nothing matched.
INSTANTIATE_TEST_SUITE_P(
    Cases, DeriveCategoryTags,
    ::testing::Values(
        DeriveCase{"KeywordInAnotherLanguage", "ja", "中文汉化补丁", "", json::array(), {"ローカライズ"}},
        DeriveCase{"UpperCaseExtensionsHint",
                   "en",
                   "Better Trees",
                   "",
                   json::array({{{"path", "a/B.DDS"}}, {{"path", "c.OGG"}}, {{"size", 3}}}),
                   {"Visuals", "Audio"}},
        DeriveCase{
            "KeywordAndExtensionGiveOneLabel", "en", "Sound fixes", "", json::array({{{"path", "x.wav"}}}), {"Audio"}},
        DeriveCase{"ModTypeCountsAsText", "zh-CN", "Thing", "Framework", json::array(), {"框架"}},
        DeriveCase{"CategoryOrderNotTextOrder", "en", "Sound and Texture", "", json::array(), {"Visuals", "Audio"}},
        DeriveCase{"NothingGivesOther", "fr", "Something", "", json::array({{{"path", "readme"}}}), {"Autres"}},
        DeriveCase{"UnknownLocaleAnswersInEnglish", "nb-NO", "Nothing", "", json(nullptr), {"Other"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ModCategoryLabel, RelabelsSpecificCategoriesOnly) {
  // The archive ending is dropped, the underscore counts as a word gap and case is ignored, while
  // the prefix "Skyrim - " is kept.
  EXPECT_EQ(mod_category_label("Skyrim - texture_pack.ZIP", "zh-CN"), std::optional<std::string>("Skyrim - 材质包"));
  // The input may itself be a label in another language.
  EXPECT_EQ(mod_category_label("材质包", "en"), std::optional<std::string>("Texture Pack"));
  EXPECT_EQ(mod_category_label("UI-Overhaul", "de"), std::optional<std::string>("UI-Überarbeitung"));
  // Visuals is one of the broad categories, which are not relabelled; the empty result means the
  // name has no specific label.
  EXPECT_EQ(mod_category_label("Visuals", "en"), std::nullopt);
  // An unknown locale gives no label here, with no fallback to English.
  EXPECT_EQ(mod_category_label("Texture Pack", "nb-NO"), std::nullopt);
  EXPECT_EQ(mod_category_label("Better Trees", "en"), std::nullopt);
}

}  // namespace
}  // namespace vlm::mod_organizer
