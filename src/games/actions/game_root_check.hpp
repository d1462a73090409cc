// The check every action on a registered game starts with: its stored root must still be the very
// folder that was registered (present, a real folder, not a link, its own canonical form).
// Reads the file system; holds no lock.
#pragma once

#include <string>
#include <string_view>

#include "core/error/app_error.hpp"
#include "storage/location/managed_roots.hpp"

namespace vlm::game_actions {

inline constexpr std::string_view kRootMissingText = "已登记的游戏根目录不存在";
inline constexpr std::string_view kRootReplacedText = "已登记的游戏根目录已被替换，请核对原登记目录";

// The canonical root, or NotFound (missing), Other (unreadable or unresolvable) or Denied
// (replaced).
Result<std::string> check_registered_game_root(const storage_location::ManagedRoots& roots, std::string_view root);

}  // namespace vlm::game_actions
