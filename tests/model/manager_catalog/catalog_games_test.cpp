/*
 * Feeds varied copies of the fixture's games list to parse_catalog_games and checks what survives.
 * Each test edits the JSON, dumps it to text and parses that, so the whole path from the response
 * body is covered. A broken envelope fails the call, while a bad plug-in or game is left out and
 * counted in skipped_entries; hidden plug-ins are left out without being counted. If refusals
 * leave nothing, the call fails too. Slugs used more than once are reported separately, even when
 * some of the entries that use them were refused.
 */
#include "model/manager_catalog/catalog_games.hpp"

#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "catalog_fixture.hpp"

namespace vlm::manager_catalog {
namespace {

using nlohmann::json;
using testing::first_plugin;
using testing::fixture_games;

TEST(CatalogGamesTest, TheFixtureListReadsIntoOneGameWithItsPlugin) {
  auto read = parse_catalog_games(fixture_games().dump());
  ASSERT_TRUE(read) << read.error().debug();
  ASSERT_EQ(read->list.games.size(), 1u);
  EXPECT_EQ(read->list.total_games, 1u);
  EXPECT_EQ(read->list.skipped_entries, 0u);
  const auto& game = read->list.games[0];
  // Ids are held as text whatever their JSON type was, and the written list gives them as text as
  // well.
  EXPECT_EQ(game.id.text, "3");
  ASSERT_EQ(game.plugins.size(), 1u);
  EXPECT_EQ(game.plugins[0].id.text, "7");
  EXPECT_EQ(game.plugins[0].release_id.text, "70");
  EXPECT_TRUE(read->duplicated_slugs.empty());
  const json written = catalog_game_list_json(read->list);
  EXPECT_EQ(written["totalGames"], 1);
  EXPECT_EQ(written["games"][0]["plugins"][0]["id"], "7");
}

// One change to an otherwise valid plug-in, with the verdict expected for it. The name becomes the
// test's suffix.
struct PluginCase {
  std::string name;
  std::function<void(json&)> change;  // applied to the fixture's one plug-in
  bool accepted;
};

class CatalogPluginRuleTest : public ::testing::TestWithParam<PluginCase> {};

// Each case beside a second, good plug-in so that the list never ends up empty.
TEST_P(CatalogPluginRuleTest, RefusedPluginsAreDroppedAndCounted) {
  json games = fixture_games();
  // Copied before the change is applied; a later copy would carry the same fault and the list
  // would end up empty.
  json good = first_plugin(games);
  // The second plug-in needs its own id and release, because shared ids make both entries
  // duplicates. Its URLs change along with the release id, from 70 to 80, so that they still name
  // the release they belong to.
  good["id"] = 8;
  good["releaseId"] = 80;
  good["slug"] = "other-game";
  good["adapterUrl"] = "/api/v1/manager-plugins/releases/80/adapter.json";
  good["skillUrl"] = "/api/v1/manager-plugins/releases/80/SKILL.md";
  GetParam().change(first_plugin(games));
  games["data"][0]["plugins"].push_back(good);
  auto read = parse_catalog_games(games.dump());
  ASSERT_TRUE(read) << read.error().debug();
  ASSERT_EQ(read->list.games.size(), 1u);
  // An accepted change leaves both plug-ins and a count of 0; a refused one leaves only the good
  // plug-in and a count of 1.
  EXPECT_EQ(read->list.games[0].plugins.size(), GetParam().accepted ? 2u : 1u);
  EXPECT_EQ(read->list.skipped_entries, GetParam().accepted ? 0u : 1u);
}

const std::string k256(256, 'g');

// The pairs of cases mark the boundaries. An id may be a number or text up to 9223372036854775807,
// the largest signed 64-bit value; one more is refused, and so is 7.0, since it is not a JSON
// integer. A Steam id stops at 4294967295, the largest unsigned 32-bit value. A game name may have
// 256 bytes but not 257, and may be empty or null. URLs may be relative or absolute on the
// catalogue's own host, without a query or a trailing slash. Unknown members are ignored.
INSTANTIATE_TEST_SUITE_P(
    Rules, CatalogPluginRuleTest,
    ::testing::Values(
        PluginCase{"IdZero", [](json& p) { p["id"] = 0; }, false},
        PluginCase{"IdNegative", [](json& p) { p["id"] = -3; }, false},
        PluginCase{"IdLeadingZero", [](json& p) { p["id"] = "007"; }, false},
        PluginCase{"IdPlus", [](json& p) { p["id"] = "+7"; }, false},
        PluginCase{"IdTrailingSpace", [](json& p) { p["id"] = "7 "; }, false},
        PluginCase{"IdFraction", [](json& p) { p["id"] = 7.0; }, false},
        PluginCase{"IdAboveI64", [](json& p) { p["id"] = 9223372036854775808ULL; }, false},
        PluginCase{"IdI64MaxNumber", [](json& p) { p["id"] = 9223372036854775807LL; }, true},
        PluginCase{"IdI64MaxText", [](json& p) { p["id"] = "9223372036854775807"; }, true},
        PluginCase{"HiddenText", [](json& p) { p["hidden"] = "true"; }, false},
        PluginCase{"HiddenMissing", [](json& p) { p.erase("hidden"); }, false},
        PluginCase{"SteamZero", [](json& p) { p["steamAppId"] = "0"; }, false},
        PluginCase{"SteamAboveU32", [](json& p) { p["steamAppId"] = "4294967296"; }, false},
        PluginCase{"SteamU32Max", [](json& p) { p["steamAppId"] = "4294967295"; }, true},
        PluginCase{"PlatformsEmpty", [](json& p) { p["platforms"] = json::array(); }, false},
        PluginCase{"PlatformsTwice",
                   [](json& p) {
                     // A braced list of two strings becomes a JSON array, not an object, because
                     // its elements are not pairs. A repeated platform makes the plug-in invalid.
                     p["platforms"] = {"windows", "windows"};
                   },
                   false},
        PluginCase{"PlatformsLinuxFirst",
                   [](json& p) {
                     // The order of the platforms is free; only repetition and an empty list are
                     // refused.
                     p["platforms"] = {"linux", "windows"};
                   },
                   true},
        PluginCase{"GameName256Bytes", [&](json& p) { p["gameName"] = std::string(256, 'g'); }, true},
        PluginCase{"GameName257Bytes", [](json& p) { p["gameName"] = std::string(257, 'g'); }, false},
        PluginCase{"GameNameTrailingSpace", [](json& p) { p["gameName"] = "Demo "; }, false},
        PluginCase{"GameNameEmpty", [](json& p) { p["gameName"] = ""; }, true},
        PluginCase{"GameNameNull", [](json& p) { p["gameName"] = nullptr; }, true},
        PluginCase{"NameWithLineBreak", [](json& p) { p["name"] = "Demo\nAdapter"; }, false},
        PluginCase{"TagWithLineBreak", [](json& p) { p["tags"] = {"a\nb"}; }, false},
        PluginCase{"DescriptionRightToLeftOverride", [](json& p) { p["description"] = "abc\u202e"; }, false},
        PluginCase{"DescriptionSpacesOnly", [](json& p) { p["description"] = "   "; }, false},
        PluginCase{"DescriptionVerticalTab", [](json& p) { p["description"] = "a\vb"; }, false},
        PluginCase{"VersionNotSemver", [](json& p) { p["version"] = "1.2"; }, false},
        PluginCase{"SlugInvalid", [](json& p) { p["slug"] = "Demo Game"; }, false},
        PluginCase{"AdapterUrlOtherHost",
                   [](json& p) { p["adapterUrl"] = "https://evil.example/api/v1/manager-plugins/releases/70/adapter.json"; },
                   false},
        PluginCase{"AdapterUrlTrailingSlash",
                   [](json& p) { p["adapterUrl"] = "/api/v1/manager-plugins/releases/70/adapter.json/"; }, false},
        PluginCase{"SkillUrlQuery", [](json& p) { p["skillUrl"] = "/api/v1/manager-plugins/releases/70/SKILL.md?x=1"; },
                   false},
        PluginCase{
            "AdapterUrlAbsolute",
            [](json& p) { p["adapterUrl"] = "https://www.marrowick.com/api/v1/manager-plugins/releases/70/adapter.json"; },
            true},
        PluginCase{"UndeclaredKey", [](json& p) { p["extra"] = {1, 2}; }, true}),
    [](const auto& info) { return info.param.name; });

// With 730 on the game and 570 on its only plug-in, the record is refused, nothing is left, and
// the call fails with a message that gives the count of 1. An empty id on the game means that it
// has none, so there is nothing to disagree with and the same plug-in is accepted.
TEST(CatalogGamesTest, GameSteamIdMustAgreeWithAPluginThatHasOne) {
  json games = fixture_games();
  games["data"][0]["steamAppId"] = "730";
  first_plugin(games)["steamAppId"] = "570";
  auto refused = parse_catalog_games(games.dump());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), AppError::invalid("云端目录含有 1 项无效或不兼容的记录，当前没有可用版本"));

  games["data"][0]["steamAppId"] = "";
  auto accepted = parse_catalog_games(games.dump());
  ASSERT_TRUE(accepted) << accepted.error().debug();
  EXPECT_EQ(accepted->list.games.size(), 1u);
}

TEST(CatalogGamesTest, GamesWithTheSameIdAsNumberAndTextAreBothRefused) {
  json games = fixture_games();
  json twin = games["data"][0];
  // The text 3 and the number 3 are the same id once read, so neither game can be preferred and
  // both are dropped. The plug-in's id, release and URLs are changed below so that the game id is
  // the only one shared.
  twin["id"] = "3";
  twin["plugins"][0]["id"] = 9;
  twin["plugins"][0]["releaseId"] = 90;
  twin["plugins"][0]["adapterUrl"] = "/api/v1/manager-plugins/releases/90/adapter.json";
  twin["plugins"][0]["skillUrl"] = "/api/v1/manager-plugins/releases/90/SKILL.md";
  // A third game with ids of its own keeps the list from ending up empty, which would turn the
  // result into an error. It is kept although its plug-in's slug is shared: a repeated slug is
  // reported but is no reason for refusal.
  json other = twin;
  other["id"] = 4;
  other["plugins"][0]["id"] = 10;
  other["plugins"][0]["releaseId"] = 100;
  other["plugins"][0]["adapterUrl"] = "/api/v1/manager-plugins/releases/100/adapter.json";
  other["plugins"][0]["skillUrl"] = "/api/v1/manager-plugins/releases/100/SKILL.md";
  games["data"].push_back(twin);
  games["data"].push_back(other);
  auto read = parse_catalog_games(games.dump());
  ASSERT_TRUE(read) << read.error().debug();
  ASSERT_EQ(read->list.games.size(), 1u);
  EXPECT_EQ(read->list.games[0].id.text, "4");
  // Counts the two games that share an id; their plug-ins are not added to it.
  EXPECT_EQ(read->list.skipped_entries, 2u);
  // All three entries share the demo slug, the refused games' entries included.
  EXPECT_EQ(read->duplicated_slugs, std::set<std::string>{"demo-game"});
}

TEST(CatalogGamesTest, AHiddenEntryDropsSilentlyButStillMakesItsSharedIdsDuplicates) {
  json games = fixture_games();
  // The hidden copy keeps the id and release id of the visible plug-in, which makes the visible
  // one a duplicate.
  json hidden = first_plugin(games);
  hidden["hidden"] = true;
  // A slug of its own keeps the hidden entry out of the slug check below, where the repetition
  // comes from the refused plug-in and the good one.
  hidden["slug"] = "hidden-one";
  games["data"][0]["plugins"].push_back(hidden);
  json good = first_plugin(games);
  good["id"] = 8;
  good["releaseId"] = 80;
  good["adapterUrl"] = "/api/v1/manager-plugins/releases/80/adapter.json";
  good["skillUrl"] = "/api/v1/manager-plugins/releases/80/SKILL.md";
  games["data"][0]["plugins"].push_back(good);
  auto read = parse_catalog_games(games.dump());
  ASSERT_TRUE(read) << read.error().debug();
  ASSERT_EQ(read->list.games[0].plugins.size(), 1u);
  EXPECT_EQ(read->list.games[0].plugins[0].id.text, "8");
  // Only the visible duplicate is counted. The hidden entry adds nothing, although it caused the
  // refusal.
  EXPECT_EQ(read->list.skipped_entries, 1u);
  EXPECT_EQ(read->duplicated_slugs, std::set<std::string>{"demo-game"});
}

TEST(CatalogGamesTest, AGameWhosePluginsAreAllRefusedIsDroppedAndOnlyItsPluginsCount) {
  json games = fixture_games();
  // Copied while the fixture is still intact, so this game stays valid after the version below is
  // spoiled.
  json good_game = games["data"][0];
  good_game["id"] = 5;
  good_game["plugins"][0]["id"] = 8;
  good_game["plugins"][0]["releaseId"] = 80;
  good_game["plugins"][0]["adapterUrl"] = "/api/v1/manager-plugins/releases/80/adapter.json";
  good_game["plugins"][0]["skillUrl"] = "/api/v1/manager-plugins/releases/80/SKILL.md";
  // The version is spoiled before the plug-in is copied, so the second entry is invalid too and
  // the first game has nothing left.
  first_plugin(games)["version"] = "x";
  json second = first_plugin(games);
  second["id"] = 12;
  second["releaseId"] = 120;
  games["data"][0]["plugins"].push_back(second);
  games["data"].push_back(good_game);
  auto read = parse_catalog_games(games.dump());
  ASSERT_TRUE(read) << read.error().debug();
  ASSERT_EQ(read->list.games.size(), 1u);
  EXPECT_EQ(read->list.games[0].id.text, "5");
  // Two refused plug-ins give 2; the game that disappears with them would have made it 3.
  EXPECT_EQ(read->list.skipped_entries, 2u);
}

// One whole response body. An expected 0 is a success with an empty list, which is not the same as
// no value.
struct EnvelopeCase {
  std::string name;
  std::string body;
  std::optional<std::size_t> games;  // none: refused as no envelope
};

class CatalogEnvelopeTest : public ::testing::TestWithParam<EnvelopeCase> {};

TEST_P(CatalogEnvelopeTest, OnlyADataArrayIsAnEnvelope) {
  auto read = parse_catalog_games(GetParam().body);
  if (!GetParam().games) {
    ASSERT_FALSE(read);
    // The exact error matters: it tells a response of the wrong shape from a list whose records
    // were refused.
    EXPECT_EQ(read.error(), AppError::invalid("云端插件目录响应格式无效"));
    return;
  }
  ASSERT_TRUE(read) << read.error().debug();
  EXPECT_EQ(read->list.games.size(), *GetParam().games);
  EXPECT_EQ(read->list.total_games, *GetParam().games);
  EXPECT_EQ(read->list.skipped_entries, 0u);
}

// An empty list is valid, and so is a game with only hidden plug-ins, because nothing was refused.
// The positional form is an array whose first element is the data, so [[]] is read as an empty
// list, while the fixture's bare array holds a game object in that place and is refused. A
// repeated data member, a value that is not an array and text after the closing brace are refused
// as well.
INSTANTIATE_TEST_SUITE_P(Bodies, CatalogEnvelopeTest,
                         ::testing::Values(EnvelopeCase{"EmptyData", R"({"data": []})", 0},
                                           EnvelopeCase{"OtherMembersIgnored", R"({"meta": {"data": 1}, "data": []})", 0},
                                           EnvelopeCase{"Positional", R"([[]])", 0},
                                           EnvelopeCase{"OnlyHiddenPlugins",
                                                        [] {
                                                          auto games = fixture_games();
                                                          first_plugin(games)["hidden"] = true;
                                                          return games.dump();
                                                        }(),
                                                        0},
                                           EnvelopeCase{"FixtureAsBareArray", fixture_games()["data"].dump(), std::nullopt},
                                           EnvelopeCase{"DataTwice", R"({"data": [], "data": []})", std::nullopt},
                                           EnvelopeCase{"DataMissing", R"({"games": []})", std::nullopt},
                                           EnvelopeCase{"DataNotArray", R"({"data": {}})", std::nullopt},
                                           EnvelopeCase{"TrailingText", R"({"data": []} x)", std::nullopt}),
                         [](const auto& info) { return info.param.name; });

struct MatchCase {
  std::string name;
  std::string query;
  bool matches;
};

class CatalogMatchTest : public ::testing::TestWithParam<MatchCase> {};

TEST_P(CatalogMatchTest, SearchesNamesSlugsAliasesAndSteamIds) {
  json games = fixture_games();
  // The id is set on the game so that the Steam queries have something to find; it also shows that
  // a full and a partial id are treated differently.
  games["data"][0]["steamAppId"] = "730";
  auto read = parse_catalog_games(games.dump());
  ASSERT_TRUE(read) << read.error().debug();
  EXPECT_EQ(catalog_game_matches(read->list.games[0], GetParam().query), GetParam().matches);
}

// Names match on a part of the text and without regard to capitals, so demo g finds the game. A
// Steam id has to match in full: 730 does, 73 does not. The description is not searched, so words
// found only there give no match.
INSTANTIATE_TEST_SUITE_P(Queries, CatalogMatchTest,
                         ::testing::Values(MatchCase{"GameNameLowered", "demo g", true}, MatchCase{"Alias", "示例", true},
                                           MatchCase{"PluginName", "adapter", true}, MatchCase{"SteamIdExact", "730", true},
                                           MatchCase{"SteamIdPart", "73", false},
                                           MatchCase{"Description", "pak mods", false}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace vlm::manager_catalog
