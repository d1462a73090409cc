// A conversation's workspace: the registered games the agent treats as its context. No list
// means every registered game (none is the default); an empty list means plain chat; one game is
// the default target. These helpers check a list and give its stored column texts.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/error/app_error.hpp"
#include "storage/db/connection.hpp"

namespace vlm::conversation_workspace {

using GameIds = std::optional<std::vector<std::string>>;

inline constexpr std::string_view kInvalidWorkspaceGameText = "工作区包含无效游戏 ID: ";

// Drops repeated ids (the first keeps its place) and requires every id to be non-blank and a
// registered game: else Invalid "工作区包含无效游戏 ID: <id>". Ids are kept as given. Reads the
// games table through the caller's connection (the caller holds the lock).
Result<GameIds> validate_workspace_game_ids(db::Connection& conn, const GameIds& ids);

// The column text: a compact JSON array, or none for no list.
std::optional<std::string> workspace_ids_json(const GameIds& ids);
// The single game of a one-game list, else none.
std::optional<std::string> single_workspace_game(const GameIds& ids);

// The effective selection of stored columns: the array when stored (possibly empty), else the
// legacy game id as a one-element list, else none. A stored text that is not an array of strings
// is a Db error.
Result<GameIds> effective_workspace(const std::optional<std::string>& workspace_json,
                                    const std::optional<std::string>& game_id);

}  // namespace vlm::conversation_workspace
