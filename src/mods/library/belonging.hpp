// Which library entries a registered game sees and may use, and the guarded binding of an entry
// filed by name to a game. Reads take the database lock; binding verifies the archive between
// its checks and its guarded update, and its caller holds the file-transaction lock.
#pragma once

#include <string_view>
#include <vector>

#include "core/error/app_error.hpp"
#include "mods/library/archive_check.hpp"
#include "mods/library/entry.hpp"
#include "storage/db/connection.hpp"

namespace vlm::mod_library {

inline constexpr std::string_view kArchiveRemovedText = "此归档已从游戏的管理列表删除";
inline constexpr std::string_view kOtherGameEntryText = "归档属于另一已登记游戏";
inline constexpr std::string_view kNameMismatchText = "归档与此游戏名称不匹配";
inline constexpr std::string_view kSameNameGamesText = "存在同名的游戏登记，请先明确绑定模组归档";
inline constexpr std::string_view kBoundElsewhereText = "归档已绑定到另一已登记游戏";
inline constexpr std::string_view kBindingChangedText = "归档或游戏登记已变化";

// NotFound "此归档已从游戏的管理列表删除" when the game's list hides the entry. Read-only.
Status ensure_archive_listed(db::Connection& conn, std::string_view game_id, std::string_view entry_id);

// The ready entries the game sees, newest first (the game must exist). Takes the database lock.
Result<std::vector<LibraryEntry>> list_library_entries_for_game(const db::ManagerDb& db, std::string_view game_id);

// The entry (with its game id and name key) may be used for the game. The caller holds the lock.
Status check_entry_belongs_to_game(db::Connection& conn, std::string_view game_id, const LibraryEntry& entry);

// Binds a ready entry filed under the game's name to the game, after verifying its archive; an
// entry already bound to the game is returned as it is. The caller holds the file-transaction
// lock.
Result<LibraryEntry> bind_entry_to_game(const LibraryContext& context, std::string_view game_id, std::string_view entry_id);

}  // namespace vlm::mod_library
