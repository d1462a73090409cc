// The two folder walks of a scan: the user's roots and the Epic install folders, breadth-first
// over the scratch database's work queue within the depth budget. Every directory reached is a
// probe; the user walk marks directories near its roots that hold typical game files. Each
// directory is listed at most once per scan. Reads the folders through the safe file layer.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "core/error/app_error.hpp"
#include "games/scan/scan_context.hpp"

namespace vlm::games_scan {

// How deep the walk of the Epic install folders found on this machine goes without a maxDepth.
inline constexpr std::uint64_t kDiscoveredEpicDepth = 2;

Status walk_user_roots(ScanContext& ctx, std::span<const std::string> roots);
// The options' Epic roots are walked to maxDepth, the discovered ones to maxDepth or 2.
Status walk_epic_roots(ScanContext& ctx, std::span<const std::string> option_roots,
                       std::span<const std::string> discovered_roots);

// Whether an entry of `listed_directory` is a game sign by its name (the caller checks that a
// file sign is a regular file).
bool is_game_hint_entry(std::string_view listed_directory, std::string_view name, bool is_directory);

// Whether the directory is the install folder of one of Steam's tool apps in its library's
// common folder; such folders are neither probed nor listed.
Result<bool> is_steam_non_game_dir(ScanContext& ctx, std::string_view directory);

}  // namespace vlm::games_scan
