// Heroic's records of the games it installed: its copy of Legendary's records for Epic games
// (legendaryConfig/legendary/installed.json), and its own files for GOG games
// (gog_store/installed.json) and Amazon games (nile_config/nile/installed.json). Each entry names
// the game's folder and the app name Heroic starts it by. Pure: the files are read by the caller.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/app_error.hpp"

namespace vlm::games_scan {

inline constexpr std::string_view kHeroicLegendaryTail = "legendaryConfig/legendary/installed.json";
inline constexpr std::string_view kHeroicGogTail = "gog_store/installed.json";
inline constexpr std::string_view kHeroicAmazonTail = "nile_config/nile/installed.json";

enum class HeroicStore : std::uint8_t { Gog, Amazon };

// The store of a Heroic store file, by where it lies below Heroic's configuration folder.
std::optional<HeroicStore> heroic_store_of(std::string_view file);
// Heroic's configuration folder that one of its record files (Legendary copy or store file) lies
// in; none for any other file.
std::optional<std::string> heroic_config_of(std::string_view file);

struct StoreInstall {
  std::string app_name;
  std::string install_path;

  bool operator==(const StoreInstall&) const = default;
};

// The games of one store file, in the file's order, downloadable content left out. A file that is
// not the store's form is a Json error; an entry that is not is a Json error in its place.
Result<std::vector<Result<StoreInstall>>> read_heroic_store_installs(HeroicStore store, std::string_view text);

}  // namespace vlm::games_scan
