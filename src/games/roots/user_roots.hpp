// The folders outside a game's own directory that the user registered for it (an adapter's
// `registered_user` install roots), and the small checks on a game that every install planner runs
// first. Registrations live in `game_user_roots` and are never moved to another folder, because
// recorded installs and their recovery paths refer to the first one.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/app_error.hpp"
#include "games/registry/game_record.hpp"
#include "records/adapter.hpp"
#include "storage/db/manager_db.hpp"
#include "storage/location/managed_roots.hpp"

namespace vlm::game_roots {

inline constexpr std::string_view kNeedsAdapterText = "请先为游戏确认适配包";
inline constexpr std::string_view kPlatformUnconfirmedText = "游戏平台尚未确认";
inline constexpr std::string_view kNotUserRootText = "不是适配包声明的用户管理根";
inline constexpr std::string_view kRootPlatformText = "此管理根不支持游戏的平台";
inline constexpr std::string_view kNotRealDirectoryText = "请选择实际存在且非符号链接的目录";
inline constexpr std::string_view kUserRootNotUtf8Text = "用户管理根目录名无法无损表示为 UTF-8";
inline constexpr std::string_view kUserRootOverlapsText = "用户管理根不能包含管理器数据或整个文件系统";
inline constexpr std::string_view kUserRootTakenText = "此管理根已登记到其他目录；保留历史恢复路径";

// Root id -> registered folder, in byte order of the id.
using UserRootMap = std::map<std::string, std::string>;

// The enabled adapter the game is bound to; Invalid "请先为游戏确认适配包" when unbound.
Result<records::GameAdapter> require_game_adapter(const db::ManagerDb& db, const games::GameRecord& game);
// "windows", "macos" or "linux" exactly; anything else is Invalid "游戏平台尚未确认".
Result<records::Platform> require_confirmed_platform(const games::GameRecord& game);

// The game's registered user roots; the game must exist. Takes the database lock per query.
Result<UserRootMap> load_game_user_roots(const db::ManagerDb& db, std::string_view game_id);

// Registers `directory` for the game's user-managed root `root_id` and returns its canonical path.
// Serialised with every other registration; reads the folder's metadata.
Result<std::string> register_game_user_root(const db::ManagerDb& db, const storage_location::ManagedRoots& roots,
                                            std::string_view game_id, std::string_view root_id, std::string_view directory);

// The canonical folder of the adapter's install root `root_id` for this game: the game's root for
// kind "game", the registered folder for "registered_user", joined with the root's relative path.
// The base must still be the registered folder (no link, its own canonical form) and everything
// must lie inside `allowed`. Reads folder metadata only.
Result<std::string> check_game_root_intact(const records::GameAdapter& adapter, std::string_view root_id,
                                           records::Platform platform, std::string_view game_root,
                                           const UserRootMap& user_roots, const std::vector<std::string>& allowed);

// A file an adapter declares under one of its install roots (a log or load-order path), for the
// game's platform: the path must be a package-relative path, the entry must list the platform
// (else Unsupported "数据路径不支持当前平台"), the root must still be intact
// (check_game_root_intact), and the joined path, each component spelled as the entry on disk
// that matches it without regard to case, must stay inside it after canonicalisation.
Result<std::string> resolve_adapter_data_path(const records::GameAdapter& adapter, const records::AdapterPath& entry,
                                              records::Platform platform, std::string_view game_root,
                                              const UserRootMap& user_roots, const std::vector<std::string>& allowed);

// The JSON object of a root map.
std::string user_root_map_json(const UserRootMap& roots);

}  // namespace vlm::game_roots
