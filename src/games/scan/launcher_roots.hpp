// The places on this machine where store launchers keep their data. On Linux these follow the
// user's home and XDG folders: Steam's native and Flatpak folders, Heroic's games folder, the
// Legendary records of Legendary itself and of Heroic (native and Flatpak), Heroic's records of
// its GOG and Amazon games, and Minecraft's data folder. The Epic Games Launcher does not run natively, so it has no manifest folder here.
// Reads the environment only; touches no file.
#pragma once

#include <string>
#include <vector>

namespace vlm::games_scan {

struct LauncherRoots {
  std::vector<std::string> steam_roots;
  std::vector<std::string> epic_roots;
  std::vector<std::string> epic_manifest_dirs;
  std::vector<std::string> legendary_installed_files;
  std::vector<std::string> heroic_store_files;  // gog_store and nile_config records
  std::vector<std::string> common_roots;

  bool operator==(const LauncherRoots&) const = default;
};

LauncherRoots discover_launcher_roots();

}  // namespace vlm::games_scan
