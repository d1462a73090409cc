// Discovery and registration records: the fixed written form of a discovery source, the skipped
// or refused undeclared keys, defaults, and the array forms.
#include <functional>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "records/discovery.hpp"

namespace vlm::records {
namespace {

TEST(DiscoverySourceText, WritesAllFiveKeysWithNullsAndSkipsUndeclaredKeys) {
  // The undeclared key holds an object with an array inside, so the reader has to skip a whole
  // nested value and not just a single token.
  const auto steam = read_discovery_source(R"({"kind":"steam","extra":{"a":[1]}})");
  ASSERT_TRUE(steam) << steam.error().text();
  EXPECT_EQ(*steam, DiscoverySource{DiscoveryKind::Steam});
  EXPECT_EQ(write_discovery_source(*steam),
            R"({"kind":"steam","metadataPath":null,"displayName":null,"steamAppId":null,"completeInstall":null})");

  const DiscoverySource full{DiscoveryKind::Epic, "C:\\ProgramData\\Epic\\x.item", "Demo", "42", false};
  const std::string text = write_discovery_source(full);
  // completeInstall has three states: true, false, and null for not known. The false here must
  // therefore be written as false and not be dropped or turned into null.
  EXPECT_EQ(text, R"({"kind":"epic","metadataPath":"C:\\ProgramData\\Epic\\x.item","displayName":"Demo","steamAppId":"42",)"
                  R"("completeInstall":false})");
  EXPECT_EQ(read_discovery_source(text).value(), full);
  // One-key enum object and the five-value array form.
  EXPECT_EQ(read_discovery_source(R"([{"common":null},null,null,null,true])").value(),
            (DiscoverySource{DiscoveryKind::Common, std::nullopt, std::nullopt, std::nullopt, true}));
}

// A launcher record's app name is written after the five keys, and only when there is one, so
// every other source keeps its written form.
TEST(DiscoverySourceText, WritesTheLaunchersAppNameOnlyWhenItHasOne) {
  // Only the kind and the path are given, and the app name is set by its member name on the next
  // line, which avoids spelling out the empty values between them.
  DiscoverySource heroic{DiscoveryKind::Epic, "/home/u/.config/heroic/gog_store/installed.json"};
  heroic.launcher_app_name = "1207658924";
  const std::string text = write_discovery_source(heroic);
  EXPECT_EQ(text, R"({"kind":"epic","metadataPath":"/home/u/.config/heroic/gog_store/installed.json","displayName":null,)"
                  R"("steamAppId":null,"completeInstall":null,"launcherAppName":"1207658924"})");
  EXPECT_EQ(read_discovery_source(text).value(), heroic);
  // Clearing the app name must remove its key altogether. The five other keys would be written as
  // null in the same situation.
  heroic.launcher_app_name.reset();
  EXPECT_EQ(write_discovery_source(heroic).find("launcherAppName"), std::string::npos);
}

TEST(EpicManifestRead, DefaultsTheFlagsAndSkipsTheLaunchersOtherKeys) {
  // FormatVersion and AppName are not part of the record and are skipped, and the two flags are
  // left out of the text.
  const auto manifest = read_epic_manifest(
      R"({"FormatVersion":0,"DisplayName":"Demo","InstallLocation":"D:\\Games\\Demo","AppName":"x"})");
  ASSERT_TRUE(manifest) << manifest.error().text();
  EXPECT_EQ(*manifest, (EpicManifest{"D:\\Games\\Demo", "Demo", false, false}));
  // The array form may also stop after the two required values, and both flags are then false.
  EXPECT_EQ(read_epic_manifest(R"(["D:\\G","G"])").value(), (EpicManifest{"D:\\G", "G", false, false}));
  EXPECT_TRUE(read_epic_manifest(R"({"InstallLocation":"D:\\G","DisplayName":"G","bIsIncompleteInstall":true})")
                  .value()
                  .is_incomplete_install);
}

TEST(TranslationCatalogueRead, SkipsOtherLanguagesAndLeavesLegacyNone) {
  const auto catalogue = read_translation_catalogue(
      R"({"error.db":{"zh-CN":"数据库错误：{detail}","en":"Database error","legacy":"error.invalid"},)"
      R"("scan.metadata_too_large":{"zh-CN":"元数据过大","ja":"x"}})");
  ASSERT_TRUE(catalogue) << catalogue.error().text();
  // The {detail} placeholder is kept as plain text on reading, and "legacy" fills the second
  // value.
  EXPECT_EQ(catalogue->at("error.db"), (Translation{"数据库错误：{detail}", "error.invalid"}));
  EXPECT_EQ(catalogue->at("scan.metadata_too_large"), (Translation{"元数据过大", std::nullopt}));
}

TEST(CatalogGameRegistrationText, WritesRootThenNameAndReadsItBack) {
  const CatalogGameRegistration registration{"C:\\Games\\Demo", "Demo"};
  const std::string text = write_catalog_game_registration(registration);
  EXPECT_EQ(text, R"({"root":"C:\\Games\\Demo","name":"Demo"})");
  EXPECT_EQ(read_catalog_game_registration(text).value(), registration);
  EXPECT_EQ(read_catalog_game_registration(R"(["C:\\G","G"])").value(), (CatalogGameRegistration{"C:\\G", "G"}));
}

// The readers under test return different record types, so a case carries a function to call and
// not just a text. All of them can then share one table and one test body.
struct Refusal {
  std::string name;
  std::function<Result<void>()> read;
  std::string message;
};

void PrintTo(const Refusal& c, std::ostream* out) { *out << c.name; }

// Turns any reader call into one that keeps only success or error. The callable is captured by
// copy because the returned function outlives this parameter. A read that succeeds gives an empty
// success, which makes the test's ASSERT_FALSE fail as it should.
template <class F>
std::function<Result<void>()> reading(F read) {
  return [read]() -> Result<void> {
    auto value = read();
    if (!value) return fail(value.error());
    return {};
  };
}

class DiscoveryRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(DiscoveryRefusal, GivesTheReadersText) {
  const auto result = GetParam().read();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), ErrorKind::Json);
  // Compared in full, including the line and column, so the place where the reader notices the
  // problem is part of what is tested.
  EXPECT_EQ(result.error().text(), GetParam().message);
}

// The columns show when a problem is noticed. A missing field is found at the closing brace of its
// own object, as column 22 for the inner object without zh-CN shows. A repeated or unknown key is
// found at the end of that key, before its value: the second DisplayName ends at column 32.
// DiscoverySource counts six elements because of the launcher's app name, but the test above reads
// five, so an array may leave out only that last one.
INSTANTIATE_TEST_SUITE_P(
    Cases, DiscoveryRefusal,
    ::testing::Values(
        Refusal{"UnknownDiscoveryKind", reading([] { return read_discovery_source(R"({"kind":"gog"})"); }),
                "unknown variant `gog`, expected one of `user`, `steam`, `epic`, `common` at line 1 column 13"},
        Refusal{"DiscoveryKindMissing", reading([] { return read_discovery_source(R"({"displayName":"x"})"); }),
                "missing field `kind` at line 1 column 19"},
        Refusal{"DiscoveryArrayOfFour", reading([] { return read_discovery_source(R"(["user",null,null,null])"); }),
                "invalid length 4, expected struct DiscoverySource with 6 elements at line 1 column 23"},
        Refusal{"EpicWithoutInstallLocation", reading([] { return read_epic_manifest(R"({"DisplayName":"x"})"); }),
                "missing field `InstallLocation` at line 1 column 19"},
        Refusal{"EpicKeyTwice", reading([] { return read_epic_manifest(R"({"DisplayName":"x","DisplayName":"y"})"); }),
                "duplicate field `DisplayName` at line 1 column 32"},
        Refusal{"RegistrationWithAThirdKey",
                reading([] { return read_catalog_game_registration(R"({"root":"r","name":"n","id":1})"); }),
                "unknown field `id`, expected `root` or `name` at line 1 column 27"},
        Refusal{"TranslationWithoutChinese",
                reading([] { return read_translation_catalogue(R"({"error.db":{"en":"x"}})"); }),
                "missing field `zh-CN` at line 1 column 22"},
        Refusal{"TranslationKeyTwice",
                reading([] { return read_translation_catalogue(R"({"a":{"zh-CN":"x"},"a":{"zh-CN":"y"}})"); }),
                "duplicate field `a` at line 1 column 22"}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return info.param.name; });

TEST(LegendaryInstallRead, DefaultsTheVerificationMarkAndSkipsOtherKeys) {
  // This reader takes an already parsed value, so its error texts below have no line and column.
  nlohmann::json entry = {{"install_path", "/games/Demo"}, {"title", "Demo"}};
  const auto plain = read_legendary_install(entry);
  ASSERT_TRUE(plain) << plain.error().text();
  EXPECT_EQ(*plain, (LegendaryInstall{"/games/Demo", "Demo", false}));
  // However many undeclared keys the entry gains, the record read from it must stay the same.
  for (int i = 0; i < 20; ++i) entry["extra_" + std::to_string(i)] = i;
  EXPECT_EQ(read_legendary_install(entry).value(), *plain);

  // A missing mark means false, but a null one is an error: the default covers only an absent key.
  entry["needs_verification"] = nullptr;
  EXPECT_EQ(read_legendary_install(entry).error().text(), "invalid type: null, expected a boolean");
  EXPECT_EQ(read_legendary_install(nlohmann::json{{"install_path", "/g"}}).error().text(), "missing field `title`");
}

TEST(CatalogReleaseSelectionRead, TakesExactlyTheTwoIds) {
  EXPECT_EQ(read_catalog_release_selection(nlohmann::json{{"pluginId", "4"}, {"releaseId", "9"}}).value(),
            (CatalogReleaseSelection{"4", "9"}));
  // Unlike the install entry above, a selection refuses any key beyond its two ids.
  EXPECT_EQ(
      read_catalog_release_selection(nlohmann::json{{"pluginId", "4"}, {"releaseId", "9"}, {"slug", "s"}}).error().text(),
      "unknown field `slug`, expected `pluginId` or `releaseId`");
  EXPECT_EQ(read_catalog_release_selection(nlohmann::json{{"pluginId", "4"}}).error().text(), "missing field `releaseId`");
}

}  // namespace
}  // namespace vlm::records
