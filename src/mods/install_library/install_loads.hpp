// What a library install reads before it trusts anything: the library entry bound to the game
// (checked as check_library_entry says) and the game's enabled adapter. Each load reads
// manager.db under its lock for the one query and may be repeated to see whether anything moved.
#pragma once

#include <optional>
#include <string_view>

#include "core/error/app_error.hpp"
#include "games/registry/game_record.hpp"
#include "mods/install_library/library_entry.hpp"
#include "records/adapter.hpp"
#include "storage/db/manager_db.hpp"
#include "storage/location/managed_roots.hpp"

namespace vlm::install_library {

// The ready entry `entry_id` as the game `game_id` may install it: bound to the game (or filed
// under its name), its payload and cache folder resolved in the library layout, then checked.
// The library's refusals ("归档属于另一已登记游戏", "归档与此游戏名称不匹配", ...) and the
// managed-folder check of "Mods" pass through.
Result<LibraryInstallEntry> load_library_entry_for_install(const storage_location::ManagedRoots& roots,
                                                           const db::ManagerDb& db, std::string_view game_id,
                                                           std::string_view entry_id);

// The enabled adapter the game is bound to, none for a game without one; the registry's refusal
// (NotFound "适配包: <slug>", Denied "适配包未启用或未验证: <slug>") passes through.
Result<std::optional<records::GameAdapter>> load_game_adapter_for_install(const db::ManagerDb& db,
                                                                          const games::GameRecord& game);

}  // namespace vlm::install_library
