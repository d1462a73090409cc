// Opening a registered game's root or its mod folder in the system's file manager. The folder is
// checked again right before it is handed over: a root replaced by a link is never opened.
#pragma once

#include <string>
#include <string_view>

#include "core/error/app_error.hpp"
#include "games/actions/launch.hpp"
#include "games/roots/user_roots.hpp"
#include "records/adapter.hpp"
#include "storage/db/manager_db.hpp"
#include "storage/location/managed_roots.hpp"

namespace vlm::game_actions {

inline constexpr std::string_view kOpenTargetText = "打开目录的目标只能是 root 或 mods";

// The game's mod folder: the first mod type of the adapter whose install root resolves to an
// existing folder; otherwise every install root's failure, in root-id order.
Result<std::string> locate_game_mods_directory(const storage_location::ManagedRoots& roots, std::string_view game_root,
                                               const records::GameAdapter& adapter, records::Platform platform,
                                               const game_roots::UserRootMap& user_roots);

// The folder of `target` ("root" or "mods", exactly) for the game; the target is checked before
// anything is read.
Result<std::string> resolve_open_game_location(const db::ManagerDb& db, const storage_location::ManagedRoots& roots,
                                               std::string_view game_id, std::string_view target);

// Resolves the folder and hands its file:// URI to `open`, under the file-transaction lock.
Status open_game_location_blocking(const db::ManagerDb& db, const storage_location::ManagedRoots& roots,
                                   std::string_view game_id, std::string_view target, const UriOpener& open,
                                   const std::function<std::string(std::string_view)>& to_uri);

}  // namespace vlm::game_actions
