// What the user-root card of a game offers to choose from: the `registered_user` roots its
// adapter declares (id, hint texts, notes) and the folder the folder picker starts in, the
// Windows user folder of the game's prefix when there is one. Registration itself stays with
// register_game_user_root and its checks. Reads manager.db (the game and its adapter, under the
// database lock per query) and the launchers' files.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/app_error.hpp"
#include "storage/db/manager_db.hpp"

namespace vlm::game_prefixes {

struct UserRootChoice {
  std::string id;
  std::vector<std::string> hints;
  std::string notes;
};

struct UserRootChoices {
  std::vector<UserRootChoice> roots;  // in the adapter's order; empty for a game without adapter
  std::optional<std::string> start_folder;

  bool operator==(const UserRootChoices&) const = default;
};

// NotFound "游戏: <id>" for an unknown game.
Result<UserRootChoices> list_user_root_choices(const db::ManagerDb& db, std::string_view game_id);

// {"roots":[{"id","hints","notes"}],"startFolder":text|null}
std::string user_root_choices_json(const UserRootChoices& choices);

}  // namespace vlm::game_prefixes
