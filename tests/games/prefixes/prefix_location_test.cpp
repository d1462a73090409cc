// Finding a Windows game's prefix and its Proton over a fake Linux gaming home: the Proton
// prefix of a Steam game, present, absent or behind a link; the games of Legendary's and Heroic's
// install records and Heroic's prefix by its GamesConfig; and the Proton Steam maps to the game.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include <nlohmann/json.hpp>

#include "fakes/gaming_home.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/temp_dir.hpp"
#include "games/prefixes/prefix_location.hpp"
#include "games/prefixes/proton_tools.hpp"

namespace vlm::game_prefixes {
namespace {

namespace fs = std::filesystem;

// Fixture that builds the fake home anew for each test, so a test may move, delete or add files in
// it. g_ holds the paths of what was built, and the tests compare the results with those paths as
// strings.
class GamingHomeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Links in the temporary folder's own path are resolved first. Otherwise they could make the
    // compared strings differ, or be taken for a link inside a prefix.
    home_ = fs::canonical(dir_.path());
    g_ = vlm::testing::make_gaming_home(home_);
  }
  vlm::testing::TempDir dir_;
  fs::path home_;
  vlm::testing::GamingHome g_;
};

// Only the game's own folder names a library: a folder inside it does not, nor does a game kept
// outside Steam.
TEST_F(GamingHomeTest, ASteamGameFolderNamesItsLibrary) {
  EXPECT_EQ(steam_library_of(g_.skyrim.string()), g_.steam_root.string());
  EXPECT_EQ(steam_library_of((g_.skyrim / "Data").string()), std::nullopt);
  EXPECT_EQ(steam_library_of(g_.heroic_game.string()), std::nullopt);
}

struct PrefixCase {
  std::string name;
  std::string app_id;
  // Alters the built home before the lookup; an empty function leaves it as it is.
  std::function<void(const vlm::testing::GamingHome&)> change;
  bool present;
};

class SteamPrefix : public GamingHomeTest, public ::testing::WithParamInterface<PrefixCase> {};

// The paths are computed from the root and the app id in every case, even when nothing is there.
// Only the present flag tells whether they may be used, so callers have to look at it.
TEST_P(SteamPrefix, GivesTheUserFoldersAndOffersThemOnlyWhenReachedWithoutALink) {
  const PrefixCase& c = GetParam();
  // Calling an empty std::function would throw, hence the test first.
  if (c.change) c.change(g_);
  const WindowsUserFolders folders = steam_prefix_folders(g_.steam_root.string(), c.app_id);
  const fs::path user = g_.steam_root / "steamapps/compatdata" / c.app_id / "pfx/drive_c/users/steamuser";
  EXPECT_EQ(folders.prefix, (g_.steam_root / "steamapps/compatdata" / c.app_id / "pfx").string());
  EXPECT_EQ(folders.user_folder, user.string());
  EXPECT_EQ(folders.local_app_data, (user / "AppData/Local").string());
  EXPECT_EQ(folders.roaming_app_data, (user / "AppData/Roaming").string());
  EXPECT_EQ(folders.documents, (user / "Documents").string());
  EXPECT_EQ(folders.present, c.present);
}

// 489830 has a prefix in the fake home and 72850 has none. The third case uses the same app as the
// first, so the link is the only difference between present and not present.
INSTANTIATE_TEST_SUITE_P(Prefixes, SteamPrefix,
                         ::testing::Values(PrefixCase{"Present", "489830", {}, true},
                                           PrefixCase{"Absent", "72850", {}, false},
                                           PrefixCase{"BehindALink", "489830",
                                                      [](const vlm::testing::GamingHome& g) {
                                                        // The content stays complete and readable through
                                                        // the link made next. A plain check for existence
                                                        // would follow it and find the prefix, yet the
                                                        // expected answer is false.
                                                        fs::rename(g.compat_data, g.home / "moved-compatdata");
                                                        fs::create_directory_symlink(g.home / "moved-compatdata",
                                                                                     g.compat_data);
                                                      },
                                                      false}),
                         [](const auto& info) { return info.param.name; });

// A game of each kind of launcher record, found by its folder, and its prefix by its GamesConfig.
struct RecordCase {
  std::string name;
  std::function<fs::path(const vlm::testing::GamingHome&)> game;  // returns the game's folder
  std::string records;                                            // below ~/.config
  std::string app_name;
  // Whether the records belong to Heroic, which decides if a GamesConfig folder is looked for at
  // all.
  bool heroic;
  std::function<fs::path(const vlm::testing::GamingHome&)> prefix;  // the folder with drive_c; empty for none
  // The cases' functions would print as bytes.
  friend void PrintTo(const RecordCase& c, std::ostream* out) { *out << c.name; }
};

class LauncherRecords : public GamingHomeTest, public ::testing::WithParamInterface<RecordCase> {};

// Follows the whole path of a lookup: game folder to app name, records file to GamesConfig folder,
// app name to prefix, prefix to user folders. A case leaves early where its chain ends, at
// Legendary's own records or at an app without a GamesConfig.
TEST_P(LauncherRecords, NameTheGamesAppNameAndItsHeroicPrefix) {
  const RecordCase& c = GetParam();
  const fs::path root = c.game(g_);
  const std::string records = (home_ / ".config" / c.records).string();
  // The span covers this one records file, so a match cannot come from another launcher's records.
  const auto game = find_launcher_game(root.string(), std::span(&records, 1));
  ASSERT_TRUE(game);
  EXPECT_EQ(*game, (LauncherGame{c.app_name, records, c.heroic}));
  // The Steam game is in none of these records, so the search must not simply return the first
  // entry.
  EXPECT_FALSE(find_launcher_game(g_.skyrim.string(), std::span(&records, 1)));

  const auto config = heroic_games_config_dir(*game);
  if (!c.heroic) {
    EXPECT_EQ(config, std::nullopt);
    return;
  }
  ASSERT_TRUE(config);
  EXPECT_EQ(*config, (home_ / ".config/heroic/GamesConfig").string());
  const auto prefix = heroic_wine_prefix(*config, game->app_name);
  if (!c.prefix) {
    EXPECT_EQ(prefix, std::nullopt) << "Heroic has no GamesConfig for the app";
    return;
  }
  ASSERT_TRUE(prefix);
  // Takes the prefix as GamesConfig names it, without pfx; the drive_c of a Proton prefix is then
  // found below pfx.
  const WindowsUserFolders folders = heroic_prefix_folders(*prefix);
  EXPECT_EQ(folders.user_folder, (c.prefix(g_) / "drive_c/users/steamuser").string());
  EXPECT_TRUE(folders.present);
}

// The first two cases use games the fake home already has. The other two write their game and
// record in the game function, which the test calls before it searches.
INSTANTIATE_TEST_SUITE_P(
    Records, LauncherRecords,
    ::testing::Values(RecordCase{"HeroicsCopyOfLegendary", [](const auto& g) { return g.heroic_game; },
                                 "heroic/legendaryConfig/legendary/installed.json", "Quail", true,
                                 [](const auto& g) { return g.heroic_prefix / "pfx"; }},
                      RecordCase{"HeroicsGogStoreLeavesTheDlcOut", [](const auto& g) { return g.heroic_gog_game; },
                                 "heroic/gog_store/installed.json", "1207658924", true,
                                 [](const auto& g) { return g.heroic_gog_prefix / "pfx"; }},
                      RecordCase{"HeroicsAmazonStore",
                                 [](const auto& g) {
                                   const fs::path root = g.home / "Games/Heroic/Wren";
                                   fs::create_directories(root);
                                   // Here the records are an array with the keys id and path,
                                   // where Legendary's are an object with app_name and
                                   // install_path. The real folder is written into the JSON
                                   // because the game is found by it.
                                   vlm::testing::write_file(g.home / ".config/heroic/nile_config/nile/installed.json",
                                                            R"([{"id":"amzn1.adg.product.7f2c","version":"3","path":")" +
                                                                root.string() + R"(","size":1024}])");
                                   return root;
                                 },
                                 "heroic/nile_config/nile/installed.json",
                                 "amzn1.adg.product.7f2c",
                                 true,
                                 {}},
                      RecordCase{"LegendarysOwnRecordsHaveNoHeroicPrefix",
                                 [](const auto& g) {
                                   const fs::path root = g.home / "Games/Legendary/Owl";
                                   fs::create_directories(root);
                                   // The same file name as in Heroic's copy of Legendary, but
                                   // outside the heroic folder, so the game is found with heroic
                                   // false.
                                   vlm::testing::write_file(g.home / ".config/legendary/installed.json",
                                                            R"({"Owl":{"app_name":"Owl","title":"Owl","install_path":")" +
                                                                root.string() + R"("}})");
                                   return root;
                                 },
                                 "legendary/installed.json",
                                 "Owl",
                                 false,
                                 {}}),
    [](const auto& info) { return info.param.name; });

// A name that contains a path is refused: ../Quail would lead out of the GamesConfig folder,
// although Quail itself has a prefix.
TEST_F(GamingHomeTest, AHeroicPrefixIsNamedOnlyByASafeAppName) {
  const std::string config = (home_ / ".config/heroic/GamesConfig").string();
  EXPECT_EQ(heroic_wine_prefix(config, "Quail"), g_.heroic_prefix.string());
  EXPECT_EQ(heroic_wine_prefix(config, "../Quail"), std::nullopt);
}

// A game registered from a scan keeps the app name the scan read; one registered otherwise is
// looked up in the launcher records by its folder.
TEST_F(GamingHomeTest, TheAppNameTheScanRecordedIsUsedBeforeTheRecordsAreSearched) {
  // The lookup by game record is given no folders, so it depends on the environment. Both
  // variables are set, which keeps the real home of whoever runs the test out of the result.
  vlm::testing::ScopedEnv env;
  env.set("HOME", home_.string());
  env.set("XDG_CONFIG_HOME", (home_ / ".config").string());
  games::GameRecord game;
  game.root_path = g_.heroic_gog_game.string();
  // No scan result in the metadata, so this first lookup can only succeed through the folder.
  game.metadata.text = "{}";
  EXPECT_EQ(find_launcher_game(game), (LauncherGame{g_.heroic_gog_app_name, g_.heroic_gog_records.string(), true}));
  const auto prefix = locate_game_prefix(game);
  ASSERT_TRUE(prefix);
  EXPECT_EQ(prefix->prefix, (g_.heroic_gog_prefix / "pfx").string());

  // With the records gone the same lookup finds nothing, which proves that the later match comes
  // from the metadata.
  fs::remove(g_.heroic_gog_records);
  EXPECT_EQ(find_launcher_game(game), std::nullopt);
  // A source without a records path or app name. It stands first, so the lookup has to pass over
  // it and go on to the next one.
  const nlohmann::json walked = {{"kind", "epic"}, {"metadataPath", nullptr}};
  // The kind says epic while the path is that of the GOG records; the result must still equal the
  // one found by folder.
  const nlohmann::json recorded = {
      {"kind", "epic"}, {"metadataPath", g_.heroic_gog_records.string()}, {"launcherAppName", g_.heroic_gog_app_name}};
  // The innermost braces hold two objects, not a key and a value, so nlohmann makes them an array,
  // while the outer pairs become objects.
  game.metadata.text = nlohmann::json{{"lastIdentification", {{"sources", {walked, recorded}}}}}.dump();
  EXPECT_EQ(find_launcher_game(game), (LauncherGame{g_.heroic_gog_app_name, g_.heroic_gog_records.string(), true}));
  ASSERT_TRUE(locate_game_prefix(game));
  EXPECT_EQ(locate_game_prefix(game)->prefix, (g_.heroic_gog_prefix / "pfx").string());
}

// Unlike the Proton prefixes above, drive_c lies directly in this folder with no pfx between, and
// the returned prefix is the folder itself.
TEST_F(GamingHomeTest, AWinePrefixOfHeroicHasTheUserWineMadeForTheLogin) {
  const fs::path prefix = home_ / "Games/Heroic/Prefixes/wine";
  // Read from the password database, so the expected folder does not depend on environment
  // variables.
  const std::string login = ::getpwuid(::getuid())->pw_name;
  fs::create_directories(prefix / "drive_c/users" / login / "AppData/Local");
  const WindowsUserFolders folders = heroic_prefix_folders(prefix.string());
  EXPECT_EQ(folders.prefix, prefix.string());
  EXPECT_EQ(folders.user_folder, (prefix / "drive_c/users" / login).string());
  EXPECT_TRUE(folders.present);
  // Once both users exist, steamuser is chosen over the login's folder.
  fs::create_directories(prefix / "drive_c/users/steamuser");
  EXPECT_EQ(heroic_prefix_folders(prefix.string()).user_folder, (prefix / "drive_c/users/steamuser").string());
}

// The steps build on each other: Experimental is the only Proton at first, then two numbered
// releases are added, then a custom tool. The expected answers change with what is installed, so
// the order matters.
TEST_F(GamingHomeTest, TheProtonIsTheToolSteamMapsToTheAppElseTheNewestInstalled) {
  // The first root does not exist and must be passed over for the second.
  const std::string roots[] = {(home_ / "no-steam").string(), g_.steam_root.string()};
  const auto steam = find_steam_install(roots);
  ASSERT_TRUE(steam);
  EXPECT_EQ(steam->root, g_.steam_root.string());
  EXPECT_EQ(steam->libraries, (std::vector<std::string>{g_.steam_root.string()}));

  EXPECT_EQ(compat_tool_name(*steam, "489830").value(), std::optional<std::string>("proton_experimental"));
  // An app without a mapping is a success that holds nullopt, not an error.
  EXPECT_EQ(compat_tool_name(*steam, "72850").value(), std::nullopt);
  const std::string script = (g_.proton_folder / "proton").string();
  EXPECT_EQ(proton_of_tool(*steam, "proton_experimental"), script);
  // Nothing is returned for a tool that is not installed; Experimental does not stand in for it.
  EXPECT_EQ(proton_of_tool(*steam, "proton_9"), std::nullopt);
  EXPECT_EQ(newest_proton(*steam), script) << "with no numbered release, Experimental is the newest";

  const fs::path nine = g_.steam_root / "steamapps/common/Proton 9.0";
  const fs::path eight = g_.steam_root / "steamapps/common/Proton 8.0";
  // Both releases are added so that the choice has to compare their numbers.
  for (const auto& folder : {nine, eight}) {
    vlm::testing::write_file(folder / "proton", "#!/bin/sh\n");
    fs::permissions(folder / "proton", fs::perms::owner_all);
  }
  // The same name that gave nothing before now leads to the folder Proton 9.0.
  EXPECT_EQ(proton_of_tool(*steam, "proton_9"), (nine / "proton").string());
  // 9.0 wins over 8.0, and a numbered release wins over Experimental, which was the answer before.
  EXPECT_EQ(newest_proton(*steam), (nine / "proton").string());

  const fs::path custom = g_.steam_root / "compatibilitytools.d/GE-Proton9-7";
  // A custom tool describes itself in this file. The install_path of . means the folder the file
  // is in, and the // remark after the name checks that comments in the format are skipped.
  vlm::testing::write_file(custom / "compatibilitytool.vdf",
                           "\"compatibilitytools\"\n{\n\t\"compat_tools\"\n\t{\n\t\t\"GE-Proton9-7\" // its internal name\n"
                           "\t\t{\n\t\t\t\"install_path\" \".\"\n\t\t}\n\t}\n}\n");
  vlm::testing::write_file(custom / "proton", "#!/bin/sh\n");
  fs::permissions(custom / "proton", fs::perms::owner_all);
  EXPECT_EQ(proton_of_tool(*steam, "GE-Proton9-7"), (custom / "proton").string());
}

}  // namespace
}  // namespace vlm::game_prefixes
