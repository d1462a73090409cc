/*
 * Builds the lists of candidate launcher paths from the user's home, data and config folders. A
 * base folder that is not available leaves out the paths below it, and the paths listed may name
 * nothing on disk, so the scanners have to cope with missing ones.
 */
#include "games/scan/launcher_roots.hpp"

#include "core/platform/known_folders.hpp"
#include "games/scan/heroic_stores.hpp"

namespace vlm::games_scan {

LauncherRoots discover_launcher_roots() {
  LauncherRoots roots;
  const auto home = platform::user_home_folder();
  const auto data = platform::user_data_folder();
  const auto config = platform::user_config_folder();
  if (home) roots.steam_roots.push_back((*home / ".steam/steam").string());
  if (data) roots.steam_roots.push_back((*data / "Steam").string());
  if (home) {
    roots.steam_roots.push_back((*home / ".var/app/com.valvesoftware.Steam/.local/share/Steam").string());
    roots.epic_roots.push_back((*home / "Games/Heroic").string());
  }
  // Heroic's config folders are gathered first, native before Flatpak, so that the two loops below
  // apply the same record tails to each.
  std::vector<std::filesystem::path> heroic;
  if (config) {
    roots.legendary_installed_files.push_back((*config / "legendary/installed.json").string());
    heroic.push_back(*config / "heroic");
  }
  if (home) heroic.push_back(*home / ".var/app/com.heroicgameslauncher.hgl/config/heroic");
  for (const auto& folder : heroic) {
    roots.legendary_installed_files.push_back((folder / kHeroicLegendaryTail).string());
  }
  for (const auto& folder : heroic) {
    roots.heroic_store_files.push_back((folder / kHeroicGogTail).string());
    roots.heroic_store_files.push_back((folder / kHeroicAmazonTail).string());
  }
  if (home) roots.common_roots.push_back((*home / ".minecraft").string());
  return roots;
}

}  // namespace vlm::games_scan
