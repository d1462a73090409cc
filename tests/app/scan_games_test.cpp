// scan_games through the dispatcher over a home folder with Steam libraries, Legendary records
// and game folders: what a scan finds and leaves out, its refusals, the launcher files it
// refuses to trust, the folder walk, and paging with cursors, cancellation and the task limits.
#include "games_fixture.hpp"

#include "fakes/gaming_home.hpp"

#include <fstream>
#include <set>
#include <stop_token>

#include "games/scan/launcher_files.hpp"
#include "games/scan/scan_engine.hpp"

namespace vlm::app::testing {
namespace {

using nlohmann::json;

// Builds the text of a Steam app manifest. Values go in unescaped, so they must not hold quotes or
// backslashes. Without state_flags the StateFlags line is left out, and the scan then reports
// completeInstall as null; with \"4\" it reports true. The caller picks the file name, which lets
// a test make name and content disagree.
std::string app_manifest(const std::string& app_id, const std::string& name, const std::string& install_dir,
                         const std::optional<std::string>& state_flags = std::nullopt) {
  std::string text = "\"AppState\"\n{\n\t\"appid\"\t\t\"" + app_id + "\"\n\t\"name\"\t\t\"" + name + "\"\n";
  if (state_flags) text += "\t\"StateFlags\"\t\t\"" + *state_flags + "\"\n";
  return text + "\t\"installdir\"\t\t\"" + install_dir + "\"\n}\n";
}

// Libraries are numbered from 0 in the order given, each as a block with just its path.
std::string library_folders(const std::vector<fs::path>& libraries) {
  std::string text = "\"libraryfolders\"\n{\n";
  for (std::size_t i = 0; i < libraries.size(); ++i) {
    text += "\t\"" + std::to_string(i) + "\"\n\t{\n\t\t\"path\"\t\t\"" + libraries[i].string() + "\"\n\t}\n";
  }
  return text + "}\n";
}

// The scan command takes its settings under one options argument, so each call has to wrap them.
json page_of(const json& options) { return {{"options", options}}; }

// Collects the warnings for exactly this path, in page order. A warning without a detail argument
// gives its key instead, so the expected values are a mix of full texts and keys such as
// scan.limit.
std::vector<std::string> warning_details(const json& page, const std::string& path) {
  std::vector<std::string> out;
  for (const auto& warning : page["warnings"]) {
    if (warning["path"] == path) out.push_back(warning["args"].value("detail", warning["key"].get<std::string>()));
  }
  return out;
}

// The pointer leads into page, so page must be a variable that outlives it and not a temporary. A
// root that was not found gives nullptr, which tests use both ways: as a failure and as the
// expected result.
const json* candidate_at(const json& page, const fs::path& root) {
  for (const auto& candidate : page["candidates"]) {
    if (candidate["rootPath"] == root.string()) return &candidate;
  }
  return nullptr;
}

class ScanGames : public GameCommands {
 protected:
  // The home of a machine with Steam (a second library, a game, Steam's redistributables),
  // Legendary through Heroic, and the sample adapter installed.
  void make_fixture_home() {
    steam_ = home_ / ".local/share/Steam";
    library_ = home_ / "SteamLibrary";
    const fs::path steamapps = steam_ / "steamapps";
    // The list names Steam's own folder as well as the second library, so the first library can be
    // reached in more than one way.
    vlm::testing::write_file(steamapps / "libraryfolders.vdf", library_folders({steam_, library_}));
    vlm::testing::write_file(steamapps / "appmanifest_440.acf", app_manifest("440", "Sample Game", "Sample Game", "4"));
    vlm::testing::write_file(steamapps / "appmanifest_228980.acf",
                             app_manifest("228980", "Steamworks Common Redistributables", "Steamworks Shared", "4"));
    sample_ = make_game(steamapps / "common" / "Sample Game");
    // The redistributables get the same files as a real sample game. If they are missing from the
    // page, it is because they were recognised as a tool and not because the folder held nothing
    // to match.
    tools_ = make_game(steamapps / "common" / "Steamworks Shared");
    // The usual link of a native Steam install: the same library under a second name.
    fs::create_directories(home_ / ".steam");
    fs::create_directory_symlink(steam_, home_ / ".steam" / "steam");

    // No state flags here, and the game folder below stays empty. The game can thus be found only
    // through its manifest, with no adapter match and an unknown install state.
    vlm::testing::write_file(library_ / "steamapps" / "appmanifest_500.acf",
                             app_manifest("500", "Second Game", "Second Game"));
    second_ = library_ / "steamapps" / "common" / "Second Game";
    fs::create_directories(second_);

    legendary_game_ = home_ / "Games" / "Heroic" / "Legendary Game";
    fs::create_directories(legendary_game_);
    installed_json_ = home_ / ".config" / "legendary" / "installed.json";
    // needs_verification is what turns completeInstall to false for this game in the scan.
    vlm::testing::write_file(installed_json_, json{{"LegendaryApp",
                                                    {{"app_name", "LegendaryApp"},
                                                     {"install_path", legendary_game_.string()},
                                                     {"title", "Legendary Game"},
                                                     {"needs_verification", true},
                                                     {"version", "1.0.3"}}}}
                                                  .dump());
    add_adapter(sample_adapter());
  }

  // A refused scan is reported but does not end the test, so the returned value may be an error
  // reply.
  json scan(const json& options) {
    const Reply reply = call("scan_games", page_of(options));
    EXPECT_TRUE(reply.ok) << reply.value.dump();
    return reply.value;
  }

  fs::path steam_, library_, sample_, tools_, second_, legendary_game_, installed_json_;
};

TEST_F(ScanGames, TheFixtureHomeIsFoundThroughItsLaunchers) {
  make_fixture_home();
  const json page = scan(json::object());
  EXPECT_EQ(page["nextCursor"], nullptr);
  EXPECT_EQ(page["truncated"], false);

  const json* sample = candidate_at(page, sample_);
  ASSERT_NE(sample, nullptr) << page.dump(1);
  EXPECT_EQ((*sample)["status"], "high_confidence");
  EXPECT_EQ((*sample)["suggestedAdapterSlug"], "sample-game");
  const json steam_source = {{"kind", "steam"},
                             {"metadataPath", (steam_ / "steamapps" / "appmanifest_440.acf").string()},
                             {"displayName", "Sample Game"},
                             {"steamAppId", "440"},
                             {"completeInstall", true}};
  // The whole array is compared, so a second source for the same library, reached through the
  // .steam link, would fail here.
  EXPECT_EQ((*sample)["sources"], json({steam_source}));

  const json* second = candidate_at(page, second_);
  ASSERT_NE(second, nullptr) << "the library named by libraryfolders.vdf is read";
  EXPECT_EQ((*second)["status"], "unidentified");
  EXPECT_EQ((*second)["name"], "Second Game");
  // Without StateFlags the answer is null, which keeps an unknown state apart from an incomplete
  // install.
  EXPECT_EQ((*second)["sources"][0]["completeInstall"], nullptr);

  const json* legendary = candidate_at(page, legendary_game_);
  ASSERT_NE(legendary, nullptr);
  const json legendary_source = {{"kind", "epic"},
                                 {"metadataPath", installed_json_.string()},
                                 {"displayName", "Legendary Game"},
                                 {"steamAppId", nullptr},
                                 {"completeInstall", false},
                                 {"launcherAppName", "LegendaryApp"}};
  EXPECT_EQ((*legendary)["sources"][0], legendary_source);
  EXPECT_EQ((*legendary)["name"], "Legendary Game");

  EXPECT_EQ(candidate_at(page, tools_), nullptr) << "Steam's redistributables are no game";
  EXPECT_TRUE(fs::is_empty(tmp_)) << "the scratch folder is removed";
}

TEST_F(ScanGames, ProtonIsNoGameOfAGamingHome) {
  const auto home = vlm::testing::make_gaming_home(home_);
  const json page = scan(json::object());
  const json* skyrim = candidate_at(page, home.skyrim);
  ASSERT_NE(skyrim, nullptr) << page.dump(1);
  EXPECT_EQ((*skyrim)["sources"][0]["steamAppId"], vlm::testing::kSkyrimAppId);
  EXPECT_EQ(candidate_at(page, home.proton_folder), nullptr) << "Proton is one of Steam's tools";
  // Finding the Heroic game as well shows that Proton was left out on purpose and not because the
  // scan came back short.
  ASSERT_NE(candidate_at(page, home.heroic_game), nullptr);
}

// Heroic's records name the app each game is started by; the scan keeps the name with the
// record's source, so that a game registered from the scan launches by it.
TEST_F(ScanGames, HeroicsRecordsGiveTheirGamesAppNames) {
  const auto home = vlm::testing::make_gaming_home(home_);
  const json page = scan(json::object());
  // Returns only the sources that carry an app name. A root that was not found gives an empty
  // list, so the comparison fails with the page dump instead of reading through a null pointer.
  const auto recorded = [&](const fs::path& root) {
    const json* candidate = candidate_at(page, root);
    std::vector<json> named;
    if (candidate == nullptr) return named;
    for (const auto& source : (*candidate)["sources"]) {
      if (source.contains("launcherAppName")) named.push_back(source);
    }
    return named;
  };
  EXPECT_EQ(
      recorded(home.heroic_game),
      (std::vector<json>{{{"kind", "epic"},
                          {"metadataPath", (home_ / ".config/heroic/legendaryConfig/legendary/installed.json").string()},
                          {"displayName", "Quail Game"},
                          {"steamAppId", nullptr},
                          {"completeInstall", nullptr},
                          {"launcherAppName", "Quail"}}}))
      << page.dump(1);
  // Sources from the GOG records are of kind epic too. This record gives no title, so displayName
  // is null. Exactly one source is expected, and a DLC entry for the same folder would add a
  // second.
  EXPECT_EQ(recorded(home.heroic_gog_game), (std::vector<json>{{{"kind", "epic"},
                                                                {"metadataPath", home.heroic_gog_records.string()},
                                                                {"displayName", nullptr},
                                                                {"steamAppId", nullptr},
                                                                {"completeInstall", nullptr},
                                                                {"launcherAppName", home.heroic_gog_app_name}}}))
      << "the DLC sharing the folder is left out";

  // Only the folder and the discovery flag are passed. The app name in the stored identification
  // therefore comes from the registration's own look at the launcher records, not from the caller.
  const Reply registered = call("register_game", {{"directory", home.heroic_gog_game.string()}, {"fromDiscovery", true}});
  ASSERT_TRUE(registered.ok) << registered.value.dump();
  const json& sources = registered.value["metadata"]["lastIdentification"]["sources"];
  // Sources without an app name give an empty string here, so they are passed over instead of
  // throwing.
  EXPECT_TRUE(std::ranges::any_of(sources, [&](const json& s) {
    return s.value("launcherAppName", "") == home.heroic_gog_app_name;
  })) << sources.dump();
}

// The home is filled with launchers first; otherwise finding none of them would prove nothing.
// With includeCommonRoots off, the only kind of source left is user.
TEST_F(ScanGames, OneUserRootWithoutCommonRootsReadsNoLauncherPlace) {
  make_fixture_home();
  const fs::path library = root_ / "Library";
  const fs::path game = make_game(library / "Sample");
  const json page = scan({{"userRoots", {library.string()}}, {"includeCommonRoots", false}});
  std::set<std::string> kinds;
  for (const auto& candidate : page["candidates"]) {
    for (const auto& source : candidate["sources"]) kinds.insert(source["kind"]);
  }
  EXPECT_EQ(kinds, std::set<std::string>{"user"});
  ASSERT_EQ(page["candidates"].size(), 1u) << page.dump(1);
  EXPECT_EQ(page["candidates"][0]["rootPath"], game.string());
  EXPECT_EQ(page["candidates"][0]["status"], "high_confidence");
  EXPECT_EQ(page["warnings"], json::array());
  EXPECT_EQ(page["directoriesChecked"], 3);  // Library, Sample and Sample/Data
}

TEST_F(ScanGames, RefusesBadOptionsBeforeTouchingAnything) {
  EXPECT_EQ(call("scan_games", page_of({{"maxEntries", 0}})).value, invalid_reply("扫描目录和条目范围必须为正数"));
  // Both options are wrong and the range message wins, so the limits are checked before the paths.
  EXPECT_EQ(call("scan_games", page_of({{"maxDirectories", 0}, {"epicRoots", {"relative"}}})).value,
            invalid_reply("扫描目录和条目范围必须为正数"));
  EXPECT_EQ(call("scan_games", page_of({{"epicRoots", {"Games/Epic"}}})).value, invalid_reply("扫描位置必须为绝对路径"));
  // A misspelt option is refused while the arguments are decoded, with a plain string that lists
  // the accepted names. Adding or renaming a scan option changes this text.
  const Reply misspelt = call("scan_games", page_of({{"userRoot", {"/games"}}}));
  EXPECT_FALSE(misspelt.ok);
  EXPECT_EQ(misspelt.value,
            "invalid args `options` for command `scan_games`: unknown field `userRoot`, expected one of `userRoots`, "
            "`steamRoots`, `epicRoots`, `epicManifestDirs`, `legendaryInstalledFiles`, `includeCommonRoots`, "
            "`maxDepth`, `maxDirectories`, `maxEntries`, `page`");
  // A negative depth also fails in decoding. Only the kind of reply is checked, not its wording.
  const Reply negative = call("scan_games", page_of({{"maxDepth", -1}}));
  EXPECT_FALSE(negative.ok);
  EXPECT_TRUE(negative.value.is_string());
  EXPECT_TRUE(fs::is_empty(tmp_));
}

TEST_F(ScanGames, LauncherFilesThatCannotBeTrustedGiveWarningsAndNoSource) {
  const fs::path steamapps = root_ / "Lib" / "steamapps";
  const fs::path common = steamapps / "common";
  // Most manifests below name this existing folder. The empty candidate list therefore means that
  // the manifests were refused, not that the install folder was missing.
  fs::create_directories(common / "Game");
  // The content is a valid 440; only the leading zero in the file name breaks the rule for app
  // ids.
  vlm::testing::write_file(steamapps / "appmanifest_0440.acf", app_manifest("440", "A", "Game"));
  // 2097153 bytes is 2 * 1024 * 1024 + 1, one byte more than 2 MiB. The refusal has the same key
  // as the one for a linked file.
  vlm::testing::write_file(steamapps / "appmanifest_441.acf", std::string(2097153, ' '));
  vlm::testing::write_file(root_ / "elsewhere.acf", app_manifest("442", "C", "Game"));
  // The link leads to a well-formed manifest whose id matches the link's name, so the link itself
  // is the only reason for refusing it.
  fs::create_symlink(root_ / "elsewhere.acf", steamapps / "appmanifest_442.acf");
  vlm::testing::write_file(steamapps / "appmanifest_443.acf", app_manifest("443", "D", "Game"));
  // This manifest is fine by itself, but its folder is a link that leads out of common. The
  // warning is therefore filed under the install folder and not under the manifest.
  vlm::testing::write_file(steamapps / "appmanifest_444.acf", app_manifest("444", "E", "Escape"));
  fs::create_directories(root_ / "Outside");
  fs::create_directory_symlink(root_ / "Outside", common / "Escape");
  // The file name says 445 and the content 446.
  vlm::testing::write_file(steamapps / "appmanifest_445.acf", app_manifest("446", "F", "Game"));
  vlm::testing::write_file(steamapps / "appmanifest_447.acf", app_manifest("447", "G", "../Outside"));
  // The hook runs while a launcher file is being read. It appends a line to manifest 443 only, so
  // that the file differs from what it was when the read began. The stream is a temporary, so the
  // bytes are written out before the hook returns.
  games_scan::set_launcher_read_hook_for_testing([](std::string_view path) {
    if (!path.ends_with("appmanifest_443.acf")) return;
    std::ofstream(std::string(path), std::ios::app) << "// grown while read\n";
  });
  const json page = scan({{"steamRoots", {(root_ / "Lib").string()}}, {"includeCommonRoots", false}});
  // The hook outlives the scan call, so it is taken out before the checks, where no failure can
  // skip the step.
  games_scan::set_launcher_read_hook_for_testing(nullptr);

  EXPECT_EQ(page["candidates"], json::array()) << page.dump(1);
  const auto at = [&](const std::string& name) { return warning_details(page, (steamapps / name).string()); };
  EXPECT_EQ(at("appmanifest_0440.acf"), std::vector<std::string>{"App ID 必须为规范的正整数"});
  // The launcher reader's own texts are reported under their catalogue keys.
  EXPECT_EQ(at("appmanifest_441.acf"), std::vector<std::string>{"scan.metadata_regular_file"});
  EXPECT_EQ(at("appmanifest_442.acf"), std::vector<std::string>{"scan.metadata_regular_file"});
  EXPECT_EQ(at("appmanifest_443.acf"), std::vector<std::string>{"scan.metadata_changed"});
  EXPECT_EQ(at("appmanifest_445.acf"), std::vector<std::string>{"manifest 文件名与 AppState App ID 不一致"});
  EXPECT_EQ(at("appmanifest_447.acf"), std::vector<std::string>{"路径含不安全组件: ../Outside"});
  EXPECT_EQ(warning_details(page, (common / "Escape").string()), std::vector<std::string>{"scan.steam_install_escape"});
}

TEST_F(ScanGames, EpicManifestsAndLegendaryRecordsBecomeSourcesOrWarnings) {
  add_adapter(sample_adapter());
  const fs::path manifests = root_ / "Manifests";
  const fs::path verifying = make_game(root_ / "Epic" / "Verifying");
  const fs::path complete = make_game(root_ / "Epic" / "Complete");
  // Builds an Epic manifest; fields in extra are added to the three basic ones or replace them.
  const auto manifest = [](const fs::path& install, const std::string& name, const json& extra) {
    json text = {{"InstallLocation", install.string()}, {"DisplayName", name}, {"AppName", "x"}};
    text.update(extra);
    return text.dump();
  };
  vlm::testing::write_file(manifests / "a.item", manifest(verifying, "Verifying", {{"bNeedsValidation", true}}));
  vlm::testing::write_file(manifests / "b.item", manifest(complete, "Complete", json::object()));
  // The upper-case extension keeps this file from being read. Otherwise Complete would gain a
  // second source, and one that is marked incomplete.
  vlm::testing::write_file(manifests / "Game.ITEM", manifest(complete, "Upper", {{"bIsIncompleteInstall", true}}));
  // Only the install location is given. The test pins that this leads to one warning, not its
  // wording.
  vlm::testing::write_file(manifests / "c.item", json{{"InstallLocation", complete.string()}}.dump());
  vlm::testing::write_file(manifests / "d.item", manifest(root_ / "Epic" / "Gone", "Gone", json::object()));
  // A drive letter with backslashes is no absolute path on a POSIX system, so the install location
  // is refused.
  vlm::testing::write_file(manifests / "e.item", manifest("C:\\Games\\Win", "Windows path", json::object()));
  const fs::path installed = root_ / "installed.json";
  vlm::testing::write_file(
      installed, json{{"Rel", {{"install_path", "Games/Rel"}, {"title", "Rel"}, {"needs_verification", false}}}}.dump());

  // The same manifest folder is passed twice on purpose; reading it twice would double the sources
  // and warnings.
  const json page = scan({{"epicManifestDirs", {manifests.string(), manifests.string()}},
                          {"legendaryInstalledFiles", {installed.string()}},
                          {"includeCommonRoots", false}});
  const json* first = candidate_at(page, verifying);
  const json* second = candidate_at(page, complete);
  ASSERT_TRUE(first && second) << page.dump(1);
  // The exact comparison also shows that the manifest's AppName is not passed on: there is no
  // launcherAppName, unlike in sources from Legendary's records.
  EXPECT_EQ((*first)["sources"], json({{{"kind", "epic"},
                                        {"metadataPath", (manifests / "a.item").string()},
                                        {"displayName", "Verifying"},
                                        {"steamAppId", nullptr},
                                        {"completeInstall", false}}}));
  EXPECT_EQ((*first)["status"], "candidate") << "an install the launcher wants to verify stays a candidate";
  ASSERT_EQ((*second)["sources"].size(), 1u) << "Game.ITEM is no manifest, and the folder is read once";
  // An Epic manifest without either flag counts as complete, while a Steam manifest without
  // StateFlags gives null.
  EXPECT_EQ((*second)["sources"][0]["completeInstall"], true);
  EXPECT_EQ(warning_details(page, (manifests / "c.item").string()).size(), 1u);
  EXPECT_EQ(warning_details(page, (root_ / "Epic" / "Gone").string()),
            std::vector<std::string>{"scan.launcher_directory_missing"});
  EXPECT_EQ(warning_details(page, (manifests / "e.item").string()),
            std::vector<std::string>{"scan.epic_install_not_absolute"});
  EXPECT_EQ(warning_details(page, installed.string()), std::vector<std::string>{"scan.legendary_install_not_absolute"});
  // Refused records only give warnings; truncated is kept for limits that were hit.
  EXPECT_EQ(page["truncated"], false);

  // The folder holds six files and the limit allows one. The count stops at exactly 1, and the
  // warning is filed under the folder whose listing was cut short.
  const json limited = scan({{"epicManifestDirs", {manifests.string()}}, {"includeCommonRoots", false}, {"maxEntries", 1}});
  EXPECT_EQ(limited["truncated"], true);
  EXPECT_EQ(limited["entriesChecked"], 1);
  EXPECT_EQ(warning_details(limited, manifests.string()), std::vector<std::string>{"scan.limit"});
}

// No adapter is installed, so only the signs in the folders decide. An executable counts in any
// letter case, and so does an .egstore folder. Setup.exe, a folder that is merely named like an
// executable, and a linked folder do not count.
TEST_F(ScanGames, TheUserWalkMarksFoldersWithGameSignsNearItsRoot) {
  const fs::path library = root_ / "Library";
  vlm::testing::write_file(library / "WithExe" / "Game.EXE", "MZ");
  vlm::testing::write_file(library / "Installer" / "Setup.exe", "MZ");
  fs::create_directories(library / "EpicStore" / ".EGSTORE");
  vlm::testing::write_file(library / "Deep" / "x" / "game.exe", "MZ");
  fs::create_directories(library / "FolderNamedExe" / "Game.exe");
  vlm::testing::write_file(root_ / "Outside" / "game.exe", "MZ");
  fs::create_directory_symlink(root_ / "Outside", library / "Linked");

  auto roots_of = [](const json& page) {
    std::set<std::string> roots;
    for (const auto& candidate : page["candidates"]) roots.insert(candidate["rootPath"]);
    return roots;
  };
  // Depth 0 looks at the library folder itself, which holds no sign of its own; depth 1 adds its
  // direct children.
  const json shallow = scan({{"userRoots", {library.string()}}, {"includeCommonRoots", false}, {"maxDepth", 0}});
  EXPECT_EQ(roots_of(shallow), std::set<std::string>{});
  const json one_level = scan({{"userRoots", {library.string()}}, {"includeCommonRoots", false}, {"maxDepth", 1}});
  EXPECT_EQ(roots_of(one_level), (std::set<std::string>{(library / "EpicStore").string(), (library / "WithExe").string()}));
  const json* found = candidate_at(one_level, library / "WithExe");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ((*found)["warningDetails"][0]["key"], "scan.no_adapter_match");
  // Without a depth limit the deep folder is walked but, holding only an executable at level 2,
  // is dropped.
  EXPECT_EQ(roots_of(scan({{"userRoots", {library.string()}}, {"includeCommonRoots", false}})), roots_of(one_level));
}

// The limit of 1 is shared by both roots and is used up by First. That folder still becomes a
// candidate, while its Data folder and the whole second root each get a limit warning.
TEST_F(ScanGames, TheDirectoryLimitTruncatesButTheWalkRunsToItsEnd) {
  const fs::path first = make_game(root_ / "First");
  const fs::path second = make_game(root_ / "Second");
  add_adapter(sample_adapter());
  const json page = scan(
      {{"userRoots", {first.string(), second.string()}}, {"includeCommonRoots", false}, {"maxDirectories", 1}});
  EXPECT_EQ(page["truncated"], true);
  EXPECT_EQ(page["directoriesChecked"], 1);
  ASSERT_EQ(page["candidates"].size(), 1u);
  EXPECT_EQ(page["candidates"][0]["rootPath"], first.string());
  EXPECT_EQ(warning_details(page, second.string()), std::vector<std::string>{"scan.limit"});
  EXPECT_EQ(warning_details(page, (first / "Data").string()), std::vector<std::string>{"scan.limit"});
}

class ScanPages : public ScanGames {
 protected:
  void SetUp() override {
    // The base set-up has to run first because root_ comes from it.
    ScanGames::SetUp();
    library_root_ = root_ / "ManyGames";
    // Each folder sits one level below the root and holds an executable, so each of the 300
    // becomes a candidate without any adapter.
    for (int i = 0; i < 300; ++i) vlm::testing::write_file(library_root_ / ("game" + std::to_string(i)) / "game.exe", "MZ");
  }
  // The scan settings stay the same for each call of a task; only the page part changes between
  // starting, continuing and cancelling.
  json options(const json& page) const {
    return {{"userRoots", {library_root_.string()}}, {"includeCommonRoots", false}, {"page", page}};
  }
  fs::path library_root_;
};

constexpr char kRequestId[] = "5f0c2a8e-1b7d-4c3e-9a6f-2d8e4b1c7a90";

// 300 is 4 * 64 + 44, so four full pages and a shorter fifth are expected.
TEST_F(ScanPages, ThreeHundredGamesComeInPagesOfAtMostSixtyFour) {
  json page = scan(options({{"requestId", kRequestId}}));
  std::size_t total = 0;
  int pages = 0;
  std::uint64_t directories = 0;
  std::uint64_t entries = 0;
  while (true) {
    ++pages;
    ASSERT_LE(page["candidates"].size(), 64u);
    total += page["candidates"].size();
    // The counters are running totals for the whole scan and not for one page, so they may stand
    // still but never fall.
    EXPECT_GE(page["directoriesChecked"].get<std::uint64_t>(), directories);
    EXPECT_GE(page["entriesChecked"].get<std::uint64_t>(), entries);
    directories = page["directoriesChecked"];
    entries = page["entriesChecked"];
    // The last page has no cursor and may be short, so the loop ends before the check for a full
    // page.
    if (page["nextCursor"].is_null()) break;
    // The id chosen by the caller comes back as the cursor, and it is the same one on each page.
    EXPECT_EQ(page["nextCursor"], kRequestId);
    EXPECT_EQ(page["candidates"].size(), 64u);
    page = scan(options({{"cursor", page["nextCursor"]}}));
  }
  EXPECT_EQ(total, 300u);
  EXPECT_EQ(pages, 5);
  // Delivering the last page ends the task, so its cursor is answered as expired from then on.
  const Reply after = call("scan_games", page_of(options({{"cursor", kRequestId}})));
  EXPECT_FALSE(after.ok);
  EXPECT_EQ(after.value["key"], "scan.page_expired");
  EXPECT_NE(after.value["message"].get<std::string>().find("分页任务不存在或已结束，请重新开始"), std::string::npos);
  EXPECT_TRUE(fs::is_empty(tmp_));
}

TEST_F(ScanPages, CancelRepeatAndForeignCursorsAreAnsweredByTheRegistry) {
  const json first = scan(options({{"requestId", kRequestId}}));
  // A cursor shows that the task is still open, which the repeat, the foreign call and the
  // cancellation below all depend on.
  ASSERT_EQ(first["nextCursor"], kRequestId);
  const Reply repeated = call("scan_games", page_of(options({{"requestId", kRequestId}})));
  EXPECT_EQ(repeated.value["key"], "error.conflict");
  EXPECT_EQ(repeated.value["args"]["detail"], "分页任务已存在");

  games_scan::ScanOptions foreign;
  foreign.page.cursor = kRequestId;
  // Calling the page function directly lets the test name a different owner. The answer is the
  // same as for a task that does not exist, although the id is in use.
  auto agent = games_scan::run_scan_games_page(state().db, foreign, "agent:conversation-1", std::stop_token{});
  ASSERT_FALSE(agent);
  EXPECT_EQ(agent.error(), AppError::not_found("分页任务不存在或已结束"));

  // Cancelling goes by requestId and not by cursor, and is answered with an empty page whose
  // counts are zero.
  const json cancelled = scan(options({{"requestId", kRequestId}, {"cancel", true}}));
  // The reply to a cancellation can come before the worker has wound down, and its scratch folder
  // may still be there until then. The loop waits at most 500 * 10 ms, or five seconds.
  for (int i = 0; i < 500 && page_tasks::workers_running() > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(fs::is_empty(tmp_)) << "a cancelled scan removes its scratch folder too";
  EXPECT_EQ(cancelled, (json{{"candidates", json::array()},
                             {"warnings", json::array()},
                             {"directoriesChecked", 0},
                             {"entriesChecked", 0},
                             {"truncated", false},
                             {"nextCursor", nullptr}}));
}

TEST_F(ScanPages, ASeventeenthRunningScanIsRefused) {
  std::vector<std::string> cursors;
  for (int i = 0; i < 16; ++i) {
    // No request id is given, so the registry supplies one. With 300 candidates the first page
    // never finishes a scan, and each call leaves one task running.
    const json page = scan(options(json::object()));
    ASSERT_TRUE(page["nextCursor"].is_string());
    cursors.push_back(page["nextCursor"]);
  }
  const Reply refused = call("scan_games", page_of(options(json::object())));
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value["args"]["detail"], "运行中的分页任务过多，请取消旧任务后重试");
  // Cancelling the sixteen open scans keeps them from running on after the test and taking up
  // places that later scans need.
  for (const auto& cursor : cursors) scan(options({{"requestId", cursor}, {"cancel", true}}));
}

}  // namespace
}  // namespace vlm::app::testing
