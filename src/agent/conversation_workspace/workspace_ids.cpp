/*
 * Checks a conversation's game list and converts it to and from its column text, keeping "no list"
 * and "empty list" apart throughout. workspace_ids_json writes the array that effective_workspace
 * parses back, so their formats must stay in step.
 */
#include "agent/conversation_workspace/workspace_ids.hpp"

#include <set>

#include <nlohmann/json.hpp>

#include "core/util/unicode_text.hpp"

namespace vlm::conversation_workspace {

Result<GameIds> validate_workspace_game_ids(db::Connection& conn, const GameIds& ids) {
  if (!ids) return GameIds{};
  std::vector<std::string> kept;
  std::set<std::string> seen;
  for (const auto& id : *ids) {
    // Repeats are skipped before the lookup: [a, b, a] runs two queries and gives [a, b].
    if (!seen.insert(id).second) continue;
    bool known = false;
    // A blank id skips the query, leaves known false and so fails below like an unregistered one.
    if (!util::trim_white_space(id).empty()) {
      auto exists = conn.query_scalar<bool>("SELECT EXISTS(SELECT 1 FROM games WHERE id=?1)", {id});
      if (!exists) return fail(std::move(exists.error()));
      known = *exists;
    }
    if (!known) return fail(AppError::invalid(std::string(kInvalidWorkspaceGameText) + id));
    kept.push_back(id);
  }
  return GameIds(std::move(kept));
}

std::optional<std::string> workspace_ids_json(const GameIds& ids) {
  if (!ids) return std::nullopt;
  return nlohmann::json(*ids).dump();
}

std::optional<std::string> single_workspace_game(const GameIds& ids) {
  if (!ids || ids->size() != 1) return std::nullopt;
  return ids->front();
}

Result<GameIds> effective_workspace(const std::optional<std::string>& workspace_json,
                                    const std::optional<std::string>& game_id) {
  if (workspace_json) {
    // With exceptions turned off, malformed text comes back as a discarded value and becomes the
    // Db error below.
    const auto value = nlohmann::json::parse(*workspace_json, nullptr, false);
    if (value.is_discarded() || !value.is_array()) {
      return fail(AppError::db("workspace_game_ids_json: stored workspace is not a JSON array"));
    }
    std::vector<std::string> ids;
    for (const auto& item : value) {
      if (!item.is_string()) return fail(AppError::db("workspace_game_ids_json: game id is not a string"));
      ids.push_back(item.get<std::string>());
    }
    return GameIds(std::move(ids));
  }
  // A stored "[]" has already returned an empty list above, so the legacy id cannot replace it.
  if (game_id) return GameIds(std::vector<std::string>{*game_id});
  return GameIds{};
}

}  // namespace vlm::conversation_workspace
