// The launcher phases of a scan: Steam libraries (library lists, app manifests, the common
// folder), Legendary install records, Heroic's GOG and Amazon records and Epic Games Launcher
// manifests. Each reported folder is
// checked and handed to the scan as a probe with its discovery source. Only database errors and
// cancellation end these phases; every other problem becomes a scan warning.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "core/error/app_error.hpp"
#include "games/scan/scan_context.hpp"
#include "records/discovery.hpp"

namespace vlm::games_scan {

// Checks a launcher-reported folder and records it as a probe. A missing folder is reported
// ("scan.launcher_directory_missing") only when the source names a launcher file.
Status probe_launcher_directory(ScanContext& ctx, std::string_view directory, const records::DiscoverySource& source);

Status scan_steam_library(ScanContext& ctx, std::span<const std::string> roots);
Status scan_legendary_installs(ScanContext& ctx, std::span<const std::string> installed_files);
Status scan_heroic_store_installs(ScanContext& ctx, std::span<const std::string> store_files);
Status scan_epic_manifests(ScanContext& ctx, std::span<const std::string> manifest_dirs);

}  // namespace vlm::games_scan
