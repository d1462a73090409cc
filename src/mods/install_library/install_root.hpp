// The one folder a library install copies into: the game folder, or the adapter's install root
// for the chosen mod type below the game folder or a user root registered for the game. Proves
// the folder is still what was registered, reached without links, and apart from the manager's
// own storage. Reads manager.db (one query at a time) and folder metadata; changes nothing.
#pragma once

#include <filesystem>
#include <optional>

#include "core/error/app_error.hpp"
#include "games/registry/game_record.hpp"
#include "records/adapter.hpp"
#include "storage/db/manager_db.hpp"
#include "storage/location/managed_roots.hpp"

namespace vlm::install_library {

// Denied "适配包的用户管理根 <id> 尚未登记，请在游戏详情的「用户管理目录」中添加".
AppError user_root_not_registered_error(std::string_view root_id);

// The install root for the game with the adapter and mod type (both, or the game folder).
Result<std::filesystem::path> resolve_install_root(const storage_location::ManagedRoots& roots, const db::ManagerDb& db,
                                                   const games::GameRecord& game,
                                                   const std::optional<records::GameAdapter>& adapter,
                                                   const std::optional<records::ModType>& mod_type);

}  // namespace vlm::install_library
