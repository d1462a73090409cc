// What the scan takes from launcher files: App IDs, display names, Steam library lists and app
// manifests over tables of texts; and the default launcher places of a Linux home.
#include <gtest/gtest.h>

#include <cstdlib>

#include "games/scan/launcher_files.hpp"
#include "games/scan/launcher_roots.hpp"

namespace vlm::games_scan {
namespace {

// Checks the launcher parsers from the smallest piece to the whole: an App ID, a display name, the
// library list, then a manifest that combines the first two with a folder name and flags. Refusals
// are compared by their exact text, which also shows which check of a manifest failed. The last
// test sets environment variables and compares the folders derived from them. Those lists are
// vectors, so their order is part of the expectation.
struct AppIdCase {
  std::string name;
  std::string text;
  std::optional<std::uint32_t> value;
};

class CanonicalAppId : public ::testing::TestWithParam<AppIdCase> {};
// An empty value marks a text that must be refused, and every refusal gives the same error
// whatever the cause.
TEST_P(CanonicalAppId, AcceptsOnlyTheCanonicalDecimalForm) {
  auto parsed = parse_canonical_app_id(GetParam().text);
  if (GetParam().value) {
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed, *GetParam().value);
  } else {
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error(), AppError::invalid("App ID 必须为规范的正整数"));
  }
}
// The accepted range is 1 to 4294967295, the largest 32-bit unsigned value. One more must be
// refused rather than wrap round to 0.
INSTANTIATE_TEST_SUITE_P(Cases, CanonicalAppId,
                         ::testing::Values(AppIdCase{"Plain", "440", 440u}, AppIdCase{"Largest", "4294967295", 4294967295u},
                                           AppIdCase{"LeadingZero", "0440", {}}, AppIdCase{"Plus", "+440", {}},
                                           AppIdCase{"Zero", "0", {}}, AppIdCase{"Empty", "", {}},
                                           AppIdCase{"TooLarge", "4294967296", {}}, AppIdCase{"Space", "440 ", {}}),
                         [](const auto& info) { return info.param.name; });

TEST(LauncherDisplayName, AcceptsNamesUntrimmedAndRefusesBlankLongOrControlled) {
  EXPECT_EQ(validate_launcher_display_name(" Game ").value(), " Game ");
  EXPECT_TRUE(validate_launcher_display_name(std::string(1024, 'g')));
  // Blankness and control characters go beyond ASCII: U+3000 is a wide space, and U+0085 is a
  // control character whose UTF-8 bytes are both above 0x7F, so a test for bytes below 0x20 would
  // miss it.
  for (const std::string& bad :
       {std::string(), std::string("\u3000 "), std::string(1025, 'g'), std::string("Ga\tme"), std::string("Game\u0085")}) {
    EXPECT_EQ(validate_launcher_display_name(bad).error(), AppError::invalid("启动器显示名称为空、过长或包含控制字符"))
        << bad;
  }
}

TEST(LibraryFolders, ReadsPathsOfNumberedEntriesSortedAndOnce) {
  // Entry 0 holds an object with a path and entry 1 is the path itself; both forms are read.
  // "contentstatsid" is skipped because its key is no number, and entry 2 repeats entry 0, so four
  // entries give two paths.
  auto paths = parse_library_folders(R"("libraryfolders" {
      "0" { "path" "/home/u/.local/share/Steam" "label" "" }
      "1" "/mnt/games/SteamLibrary"
      "contentstatsid" "123"
      "2" { "path" "/home/u/.local/share/Steam" } })");
  ASSERT_TRUE(paths) << paths.error().text();
  EXPECT_EQ(*paths, (std::set<std::string>{"/home/u/.local/share/Steam", "/mnt/games/SteamLibrary"}));
}

TEST(LibraryFolders, RefusesAMissingListAPathlessEntryAndAnOverlongPath) {
  EXPECT_EQ(parse_library_folders(R"("other" {})").error(), AppError::invalid("KeyValues 缺少对象 libraryfolders"));
  EXPECT_EQ(parse_library_folders(R"("libraryfolders" { "0" { "label" "x" } })").error(),
            AppError::invalid("KeyValues 缺少字符串 path"));
  // The slash makes this 4097 bytes, one over the bound. The check further down drops it and
  // passes with 4096, which also shows that this parser accepts a path that is not absolute.
  const std::string long_path = "/" + std::string(4096, 'p');
  EXPECT_EQ(parse_library_folders("\"libraryfolders\" { \"1\" \"" + long_path + "\" }").error(),
            AppError::invalid("Steam 库路径无效"));
  EXPECT_TRUE(parse_library_folders("\"libraryfolders\" { \"1\" \"" + long_path.substr(1) + "\" }"));
}

// A row sets either manifest or refusal. With a manifest present, refusal is not looked at.
struct ManifestCase {
  std::string name;
  std::string body;  // the lines inside AppState
  std::optional<AppManifest> manifest;
  std::string refusal;
};

class AppManifestText : public ::testing::TestWithParam<ManifestCase> {};
TEST_P(AppManifestText, ReadsOrRefusesWithItsText) {
  // The body is wrapped here, so a row varies just the fields and can't test a missing AppState.
  auto read = parse_app_manifest("\"AppState\" {\n" + GetParam().body + "\n}");
  if (GetParam().manifest) {
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(*read, *GetParam().manifest);
  } else {
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().text(), GetParam().refusal);
  }
}
// StateFlags is looser than the App ID: it may be absent and "+6" reads as 6, while a plus sign is
// refused in an App ID. If present, though, it must be a scalar holding an integer. "../G" and
// "a/b" are both refused as installdir, but by different checks with different texts.
INSTANTIATE_TEST_SUITE_P(
    Cases, AppManifestText,
    ::testing::Values(
        ManifestCase{"Complete", R"("appid" "440" "Name" "Game" "StateFlags" "4" "installdir" "Game Dir")",
                     AppManifest{440, "Game", "Game Dir", 4u}, ""},
        ManifestCase{"FlagsWithPlusAndNoFlags", R"("appid" "5" "name" "G" "stateflags" "+6" "installdir" "G")",
                     AppManifest{5, "G", "G", 6u}, ""},
        ManifestCase{"NoStateFlags", R"("appid" "5" "name" "G" "installdir" "G")", AppManifest{5, "G", "G", {}}, ""},
        ManifestCase{"InstallDirClimbsOut", R"("appid" "5" "name" "G" "installdir" "../G")", {}, "路径含不安全组件: ../G"},
        ManifestCase{"InstallDirWithSlash",
                     R"("appid" "5" "name" "G" "installdir" "a/b")",
                     {},
                     "Steam installdir 必须是 common 下的单个目录名"},
        ManifestCase{"NoInstallDir", R"("appid" "5" "name" "G")", {}, "KeyValues 缺少字符串 installdir"},
        ManifestCase{
            "FlagsAsObject", R"("appid" "5" "name" "G" "installdir" "G" "StateFlags" {})", {}, "StateFlags 必须为标量"},
        ManifestCase{"FlagsNotANumber",
                     R"("appid" "5" "name" "G" "installdir" "G" "StateFlags" "four")",
                     {},
                     "StateFlags 必须为整数"},
        ManifestCase{"AppIdNotCanonical", R"("appid" "05" "name" "G" "installdir" "G")", {}, "App ID 必须为规范的正整数"},
        ManifestCase{
            "BlankName", R"("appid" "5" "name" " " "installdir" "G")", {}, "启动器显示名称为空、过长或包含控制字符"}),
    [](const auto& info) { return info.param.name; });

// The variables must be set before discover_launcher_roots runs; the final 1 overwrites whatever
// the environment already held.
TEST(LauncherRoots, FollowTheHomeAndXdgFoldersOfThisUser) {
  ::setenv("HOME", "/home/player", 1);
  ::setenv("XDG_DATA_HOME", "/data", 1);
  ::setenv("XDG_CONFIG_HOME", "relative/config", 1);  // ignored: not absolute
  const LauncherRoots roots = discover_launcher_roots();
  // XDG_DATA_HOME moves just the middle entry; the other two hang on HOME.
  EXPECT_EQ(roots.steam_roots,
            (std::vector<std::string>{"/home/player/.steam/steam", "/data/Steam",
                                      "/home/player/.var/app/com.valvesoftware.Steam/.local/share/Steam"}));
  EXPECT_EQ(roots.epic_roots, std::vector<std::string>{"/home/player/Games/Heroic"});
  EXPECT_TRUE(roots.epic_manifest_dirs.empty());
  // The relative XDG_CONFIG_HOME leaves ~/.config as the base for the first two files, and the
  // third lies in the Flatpak folder below HOME.
  EXPECT_EQ(
      roots.legendary_installed_files,
      (std::vector<std::string>{
          "/home/player/.config/legendary/installed.json",
          "/home/player/.config/heroic/legendaryConfig/legendary/installed.json",
          "/home/player/.var/app/com.heroicgameslauncher.hgl/config/heroic/legendaryConfig/legendary/installed.json"}));
  // Two Heroic configuration folders with two stores each give four files, grouped by folder with
  // GOG before Amazon.
  EXPECT_EQ(roots.heroic_store_files,
            (std::vector<std::string>{
                "/home/player/.config/heroic/gog_store/installed.json",
                "/home/player/.config/heroic/nile_config/nile/installed.json",
                "/home/player/.var/app/com.heroicgameslauncher.hgl/config/heroic/gog_store/installed.json",
                "/home/player/.var/app/com.heroicgameslauncher.hgl/config/heroic/nile_config/nile/installed.json"}));
  EXPECT_EQ(roots.common_roots, std::vector<std::string>{"/home/player/.minecraft"});
}

}  // namespace
}  // namespace vlm::games_scan
