/*
 * Gathers what a user can pick as a user root for one game, then turns it into JSON text. Failing
 * to load the game or its adapter ends the listing with that error, whereas the prefix is
 * optional.
 */
#include "games/prefixes/user_root_choices.hpp"

#include <nlohmann/json.hpp>

#include "games/prefixes/prefix_location.hpp"
#include "games/registry/game_record.hpp"
#include "games/roots/user_roots.hpp"

namespace vlm::game_prefixes {

Result<UserRootChoices> list_user_root_choices(const db::ManagerDb& db, std::string_view game_id) {
  auto game = games::load_registered_game_locked(db, game_id);
  if (!game) return fail(std::move(game.error()));
  UserRootChoices choices;
  if (game->adapter_slug) {
    auto adapter = game_roots::require_game_adapter(db, *game);
    if (!adapter) return fail(std::move(adapter.error()));
    for (const auto& root : adapter->install_roots) {
      if (root.kind != records::RootKind::RegisteredUser) continue;
      choices.roots.push_back(UserRootChoice{root.id, root.discovery_hints, root.notes});
    }
  }
  // An error from the prefix lookup is dropped here on purpose of the condition: start_folder
  // stays empty and the roots still reach the caller.
  if (auto prefix = locate_game_prefix(*game); prefix && prefix->present) choices.start_folder = prefix->user_folder;
  return choices;
}

std::string user_root_choices_json(const UserRootChoices& choices) {
  // Set up as an array so that a game without roots writes [] and not null.
  nlohmann::json roots = nlohmann::json::array();
  for (const auto& root : choices.roots) {
    roots.push_back({{"id", root.id}, {"hints", root.hints}, {"notes", root.notes}});
  }
  return nlohmann::json{{"roots", std::move(roots)},
                        {"startFolder", choices.start_folder ? nlohmann::json(*choices.start_folder) : nlohmann::json()}}
      .dump();
}

}  // namespace vlm::game_prefixes
