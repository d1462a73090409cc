// A Linux gaming home as Steam and Heroic leave it: a Steam root (~/.steam/steam) whose library
// holds Skyrim Special Edition (489830, a Windows game with its script extender's loader) and
// Proton - Experimental (1493710), the game's Proton prefix with its Plugins.txt, Steam's
// config.vdf mapping the game to that Proton, and Heroic's install records of an Epic game (its
// copy of Legendary's records) and a GOG game (its GOG store file, with a DLC beside the game),
// each with a GamesConfig that names its Wine prefix. The Proton is a script that writes its arguments,
// environment and folder to `proton_report` and then stops.
#pragma once

#include <filesystem>
#include <string>

namespace vlm::testing {

struct GamingHome {
  std::filesystem::path home;
  std::filesystem::path steam_root;          // ~/.steam/steam
  std::filesystem::path skyrim;              // steamapps/common/Skyrim Special Edition
  std::filesystem::path proton_folder;       // steamapps/common/Proton - Experimental
  std::filesystem::path proton_report;       // what the fake proton writes
  std::filesystem::path compat_data;         // steamapps/compatdata/489830
  std::filesystem::path skyrim_user_folder;  // compatdata/489830/pfx/drive_c/users/steamuser
  std::filesystem::path plugins_folder;      // .../AppData/Local/Skyrim Special Edition
  std::filesystem::path heroic_game;         // ~/Games/Heroic/Quail
  std::filesystem::path heroic_prefix;       // the winePrefix its GamesConfig names
  std::string heroic_app_name;               // "Quail"
  std::filesystem::path heroic_gog_game;     // ~/Games/Heroic/Heron
  std::filesystem::path heroic_gog_prefix;   // the winePrefix its GamesConfig names
  std::filesystem::path heroic_gog_records;  // ~/.config/heroic/gog_store/installed.json
  std::string heroic_gog_app_name;           // "1207658924"
};

inline constexpr std::string_view kSkyrimAppId = "489830";
inline constexpr std::string_view kProtonExperimentalAppId = "1493710";

// Builds the home under `home` (which must exist) and returns its places.
GamingHome make_gaming_home(const std::filesystem::path& home);

}  // namespace vlm::testing
