// A Windows game on Linux runs in a Wine prefix that stands in for the Windows user folders
// (%LOCALAPPDATA%, %APPDATA%, Documents): for a Steam game run by Proton the prefix under its
// library's compatdata/<appid>/pfx with the user "steamuser", for a game Heroic installed the
// prefix its GamesConfig file names. This module only finds these folders; it registers
// nothing, so a found folder is a suggestion the user still confirms. Reads launcher files and
// folder metadata; takes no lock.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "games/registry/game_record.hpp"
#include "records/discovery.hpp"

namespace vlm::game_prefixes {

inline constexpr std::string_view kProtonUserName = "steamuser";

// The Windows user folders inside one prefix, present or not.
struct WindowsUserFolders {
  std::string prefix;            // the Wine prefix (holds drive_c)
  std::string user_folder;       // drive_c/users/<user>
  std::string local_app_data;    // AppData/Local
  std::string roaming_app_data;  // AppData/Roaming
  std::string documents;         // Documents
  // The user folder is a folder reached without a link on the way: only then is it offered.
  bool present = false;

  bool operator==(const WindowsUserFolders&) const = default;
};

// A game folder <library>/steamapps/common/<name>: its library, else none. Pure.
std::optional<std::string> steam_library_of(std::string_view game_root);
// <library>/steamapps/compatdata/<app id>, the folder Proton keeps the game's prefix in. Pure.
std::string steam_compat_data_path(std::string_view library, std::string_view app_id);
// The user folders of a prefix for `user`; `present` read from the disk.
WindowsUserFolders prefix_user_folders(std::string_view prefix, std::string_view user);
// The Proton prefix of a Steam game, present or not.
WindowsUserFolders steam_prefix_folders(std::string_view library, std::string_view app_id);

// A game a launcher's install record lists: a Legendary installed.json (Legendary's own, or
// Heroic's copy for its Epic games) or one of Heroic's GOG and Amazon store files.
struct LauncherGame {
  std::string app_name;        // the name the launcher starts it by
  std::string installed_file;  // the record it came from
  bool heroic = false;         // the record is Heroic's

  bool operator==(const LauncherGame&) const = default;
};
// The first entry of the record files whose folder is `game_root` (compared as canonical paths).
std::optional<LauncherGame> find_launcher_game(std::string_view game_root, std::span<const std::string> record_files);
// The launcher game a scan recorded when the game was registered from it; else the first entry of
// this machine's record files that lists the game's folder (a game registered without a scan, or
// before scans recorded the app name).
std::optional<LauncherGame> find_launcher_game(const games::GameRecord& game);

// The source a registration keeps for a folder that one of this machine's launcher records lists:
// kind epic, the record and the app name. None when no record lists it.
std::optional<records::DiscoverySource> launcher_source_of(std::string_view game_root);

// The "winePrefix" a Heroic GamesConfig/<app name>.json names for the app, when absolute.
std::optional<std::string> heroic_wine_prefix(std::string_view games_config_dir, std::string_view app_name);
// Heroic's GamesConfig folder beside the Heroic record the game came from.
std::optional<std::string> heroic_games_config_dir(const LauncherGame& game);
// The user folders of a Heroic prefix: a Proton prefix (with pfx/) has "steamuser", a Wine
// prefix the user Wine created, "steamuser" when it exists, else the login name.
WindowsUserFolders heroic_prefix_folders(std::string_view wine_prefix);

// The prefix of a registered game: Steam by its folder and App ID, else Heroic by its install
// record. None for a game neither runs in a prefix.
std::optional<WindowsUserFolders> locate_game_prefix(const games::GameRecord& game);

}  // namespace vlm::game_prefixes
