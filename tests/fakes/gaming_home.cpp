/*
 * Writes a fixed tree of small files that looks like a home with one Steam game, its Proton and
 * two Heroic games, and returns the paths. Ids, folder names and paths recur across these files
 * and must agree, since a reader follows them from one record to the next. The game executables
 * are stubs, while the proton script really runs and reports how it was called.
 */
#include "fakes/gaming_home.hpp"

#include <nlohmann/json.hpp>

#include "fakes/temp_dir.hpp"

namespace vlm::testing {

namespace fs = std::filesystem;

namespace {

// Nothing is escaped, so the arguments must hold no quote or backslash. install_dir is a folder
// name under steamapps/common, not a path.
std::string manifest(std::string_view app_id, std::string_view name, std::string_view install_dir) {
  return "\"AppState\"\n{\n\t\"appid\"\t\t\"" + std::string(app_id) + "\"\n\t\"name\"\t\t\"" + std::string(name) +
         "\"\n\t\"StateFlags\"\t\t\"4\"\n\t\"installdir\"\t\t\"" + std::string(install_dir) + "\"\n}\n";
}

}  // namespace

GamingHome make_gaming_home(const fs::path& home) {
  GamingHome g;
  g.home = home;
  g.steam_root = home / ".steam" / "steam";
  const fs::path steamapps = g.steam_root / "steamapps";
  // The one library listed is the Steam root itself, so the games lie under its own steamapps.
  write_file(steamapps / "libraryfolders.vdf",
             "\"libraryfolders\"\n{\n\t\"0\"\n\t{\n\t\t\"path\"\t\t\"" + g.steam_root.string() + "\"\n\t}\n}\n");
  write_file(steamapps / "appmanifest_489830.acf",
             manifest(kSkyrimAppId, "The Elder Scrolls V: Skyrim Special Edition", "Skyrim Special Edition"));
  write_file(steamapps / "appmanifest_1493710.acf",
             manifest(kProtonExperimentalAppId, "Proton - Experimental", "Proton - Experimental"));
  // The mapping names the tool "proton_experimental", which is neither its folder name nor its app
  // id 1493710.
  write_file(g.steam_root / "config" / "config.vdf",
             "\"InstallConfigStore\"\n{\n\t\"Software\"\n\t{\n\t\t\"Valve\"\n\t\t{\n\t\t\t\"Steam\"\n\t\t\t{\n"
             "\t\t\t\t\"CompatToolMapping\"\n\t\t\t\t{\n"
             "\t\t\t\t\t\"489830\"\n\t\t\t\t\t{\n\t\t\t\t\t\t\"name\"\t\t\"proton_experimental\"\n"
             "\t\t\t\t\t\t\"config\"\t\t\"\"\n\t\t\t\t\t\t\"priority\"\t\t\"250\"\n\t\t\t\t\t}\n"
             "\t\t\t\t}\n\t\t\t}\n\t\t}\n\t}\n}\n");

  // The last part must equal the installdir in the manifest above, or the game's folder is not
  // found from it.
  g.skyrim = steamapps / "common" / "Skyrim Special Edition";
  write_file(g.skyrim / "SkyrimSE.exe", "MZ");
  write_file(g.skyrim / "skse64_loader.exe", "MZ");
  write_file(g.skyrim / "Data" / "Skyrim.esm", "TES4");
  write_file(g.skyrim / "Data" / "HearthFires.esm", "TES4");

  g.proton_folder = steamapps / "common" / "Proton - Experimental";
  g.proton_report = home / "proton-run.txt";
  const fs::path proton = g.proton_folder / "proton";
  // With two arguments the report has five lines: the arguments, the two Steam variables and the
  // working folder. It is written under a .tmp name and then renamed, so whoever waits for the
  // report finds it whole. The path stands in single quotes, so `home` must not contain one.
  write_file(proton,
             "#!/bin/sh\n{ for a in \"$@\"; do echo \"$a\"; done; echo \"$STEAM_COMPAT_DATA_PATH\"; "
             "echo \"$STEAM_COMPAT_CLIENT_INSTALL_PATH\"; pwd; } > '" +
                 g.proton_report.string() + ".tmp'\nmv '" + g.proton_report.string() + ".tmp' '" + g.proton_report.string() +
                 "'\n");
  // Sets the mode to 0700; without the execute bit the script could not be started directly.
  fs::permissions(proton, fs::perms::owner_all);
  write_file(g.proton_folder / "toolmanifest.vdf", "\"manifest\"\n{\n\t\"commandline\"\t\t\"/proton %verb%\"\n}\n");

  g.compat_data = steamapps / "compatdata" / "489830";
  g.skyrim_user_folder = g.compat_data / "pfx" / "drive_c" / "users" / "steamuser";
  g.plugins_folder = g.skyrim_user_folder / "AppData" / "Local" / "Skyrim Special Edition";
  // The star marks a plugin as active; both names exist in the Data folder above.
  write_file(g.plugins_folder / "Plugins.txt", "*Skyrim.esm\n*HearthFires.esm\n");
  fs::create_directories(g.skyrim_user_folder / "Documents" / "My Games");

  // The key in both records below, and the name of the GamesConfig file, which is spelled out
  // there as Quail.json.
  g.heroic_app_name = "Quail";
  g.heroic_game = home / "Games" / "Heroic" / "Quail";
  write_file(g.heroic_game / "Quail.exe", "MZ");
  g.heroic_prefix = home / "Games" / "Heroic" / "Prefixes" / "default" / "Quail";
  // AppData/Local is left empty, so this game has no plugin list, unlike Skyrim.
  fs::create_directories(g.heroic_prefix / "pfx" / "drive_c" / "users" / "steamuser" / "AppData" / "Local");
  const fs::path heroic = home / ".config" / "heroic";
  write_file(heroic / "legendaryConfig" / "legendary" / "installed.json",
             nlohmann::json{{g.heroic_app_name,
                             {{"app_name", g.heroic_app_name},
                              {"install_path", g.heroic_game.string()},
                              {"title", "Quail Game"},
                              {"needs_verification", false}}}}
                 .dump());
  write_file(
      heroic / "GamesConfig" / "Quail.json",
      nlohmann::json{{g.heroic_app_name, {{"winePrefix", g.heroic_prefix.string()}, {"wineVersion", {{"type", "proton"}}}}},
                     {"version", "v0"}}
          .dump());

  g.heroic_gog_app_name = "1207658924";
  g.heroic_gog_game = home / "Games" / "Heroic" / "Heron";
  write_file(g.heroic_gog_game / "Heron.exe", "MZ");
  g.heroic_gog_prefix = home / "Games" / "Heroic" / "Prefixes" / "default" / "Heron";
  fs::create_directories(g.heroic_gog_prefix / "pfx" / "drive_c" / "users" / "steamuser" / "AppData" / "Local");
  g.heroic_gog_records = heroic / "gog_store" / "installed.json";
  // Both entries share one install_path, so appName and is_dlc are what tell the game from its
  // DLC.
  const auto gog_entry = [&](const std::string& app_name, bool dlc) {
    return nlohmann::json{{"platform", "windows"},     {"executable", ""}, {"install_path", g.heroic_gog_game.string()},
                          {"install_size", "1.2 GiB"}, {"is_dlc", dlc},    {"version", "1.0"},
                          {"appName", app_name}};
  };
  // The DLC is listed first: it shares the game's folder but is not what Heroic launches.
  write_file(g.heroic_gog_records,
             nlohmann::json{{"installed", {gog_entry("1207658925", true), gog_entry(g.heroic_gog_app_name, false)}}}.dump());
  // The game has a GamesConfig but the DLC has none, and this one gives no wineVersion, unlike the
  // Epic game's.
  write_file(
      heroic / "GamesConfig" / (g.heroic_gog_app_name + ".json"),
      nlohmann::json{{g.heroic_gog_app_name, {{"winePrefix", g.heroic_gog_prefix.string()}}}, {"version", "v0"}}.dump());
  return g;
}

}  // namespace vlm::testing
