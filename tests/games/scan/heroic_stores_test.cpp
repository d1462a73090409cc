// Heroic's GOG and Amazon store files: the games they list with their app names, downloadable
// content left out, an unreadable entry reported in its place, and files of another form refused;
// and which records lie below Heroic's configuration folder.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "games/scan/heroic_stores.hpp"

namespace vlm::games_scan {
namespace {

// Feeds short JSON texts to read_heroic_store_installs and compares the outcome entry by entry,
// then checks two path functions on bare strings. A row names its store because the two formats
// differ on the outside: GOG wraps its entries in an object under "installed", Amazon writes a
// bare array. Failure has two levels: the whole text is refused, or one entry of the returned list
// holds an error while its neighbours stay readable.
struct StoreCase {
  std::string name;
  HeroicStore store;
  std::string text;
  std::vector<std::optional<StoreInstall>> games;  // none: that entry is an error
  bool refused = false;
};

class HeroicStoreFile : public ::testing::TestWithParam<StoreCase> {};

TEST_P(HeroicStoreFile, ListsItsGamesOrIsRefused) {
  const StoreCase& c = GetParam();
  const auto read = read_heroic_store_installs(c.store, c.text);
  if (c.refused) {
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind(), ErrorKind::Json);
    return;
  }
  ASSERT_TRUE(read) << read.error().text();
  // The sizes must agree before the loop uses one index for both lists. Downloadable content
  // shortens the list, an unreadable entry does not: GogGamesWithoutTheirDlc goes from three
  // entries to two, GogEntryWithoutItsFolder keeps both of its two.
  ASSERT_EQ(read->size(), c.games.size());
  for (std::size_t i = 0; i < c.games.size(); ++i) {
    if (c.games[i]) {
      ASSERT_TRUE((*read)[i]) << (*read)[i].error().text();
      EXPECT_EQ(*(*read)[i], *c.games[i]);
    } else {
      ASSERT_FALSE((*read)[i]);
      EXPECT_EQ((*read)[i].error().kind(), ErrorKind::Json);
    }
  }
}

// App 3 has no is_dlc member and still counts as a game. An id of the wrong JSON type, such as the
// number 7, spoils just its own entry.
INSTANTIATE_TEST_SUITE_P(
    Stores, HeroicStoreFile,
    ::testing::Values(
        StoreCase{"GogGamesWithoutTheirDlc",
                  HeroicStore::Gog,
                  R"({"installed":[{"appName":"1","install_path":"/g/A","is_dlc":false,"platform":"windows"},)"
                  R"({"appName":"2","install_path":"/g/A","is_dlc":true},{"appName":"3","install_path":"/g/B"}]})",
                  {StoreInstall{"1", "/g/A"}, StoreInstall{"3", "/g/B"}}},
        StoreCase{"GogEntryWithoutItsFolder",
                  HeroicStore::Gog,
                  R"({"installed":[{"appName":"1"},{"appName":"2","install_path":"/g/B"}]})",
                  {std::nullopt, StoreInstall{"2", "/g/B"}}},
        StoreCase{"GogFileWithoutItsList", HeroicStore::Gog, R"({"games":[]})", {}, true},
        StoreCase{"AmazonGames",
                  HeroicStore::Amazon,
                  R"([{"id":"amzn1.adg.product.1","version":"2","path":"/g/C","size":3}])",
                  {StoreInstall{"amzn1.adg.product.1", "/g/C"}}},
        StoreCase{"AmazonEntryOfAnotherType", HeroicStore::Amazon, R"([{"id":7,"path":"/g/C"}])", {std::nullopt}},
        StoreCase{"AmazonFileAsAnObject", HeroicStore::Amazon, R"({"id":"x","path":"/g/C"})", {}, true},
        StoreCase{"NotJson", HeroicStore::Amazon, "[{", {}, true}),
    [](const auto& info) { return info.param.name; });

TEST(HeroicRecords, AreKnownByWhereTheyLieBelowHeroicsFolder) {
  EXPECT_EQ(heroic_store_of("/h/.config/heroic/gog_store/installed.json"), HeroicStore::Gog);
  EXPECT_EQ(heroic_store_of("/h/.config/heroic/nile_config/nile/installed.json"), HeroicStore::Amazon);
  // Legendary's record belongs to neither store, yet heroic_config_of below still finds Heroic's
  // folder for it.
  EXPECT_EQ(heroic_store_of("/h/.config/heroic/legendaryConfig/legendary/installed.json"), std::nullopt);
  // The folder name must match as a whole component; ending in "gog_store" is not enough.
  EXPECT_EQ(heroic_store_of("/h/xgog_store/installed.json"), std::nullopt);
  EXPECT_EQ(heroic_config_of("/h/.config/heroic/legendaryConfig/legendary/installed.json"), "/h/.config/heroic");
  EXPECT_EQ(heroic_config_of("/h/.config/heroic/gog_store/installed.json"), "/h/.config/heroic");
  EXPECT_EQ(heroic_config_of("/h/.config/legendary/installed.json"), std::nullopt);
}

}  // namespace
}  // namespace vlm::games_scan
