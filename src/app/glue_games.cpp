// Glue of the game-finding commands: identifying one folder and the paged scan.
#include "app/app_state.hpp"
#include "app/async_runtime.hpp"
#include "app/command_glue.hpp"
#include "games/identify.hpp"
#include "games_scan/scan_engine.hpp"

namespace vlm::app::glue {

void identify_game(CommandCall& call) {
  auto state = call.state<AppState>("state");
  if (!state) return call.refuse(state.error());
  auto directory = call.arg<std::string>("directory");
  if (!directory) return call.refuse(directory.error());
  run_blocking(call, [=]() mutable -> Result<std::string> {
    auto candidate = games::identify_game_directory(state->db, *directory);
    if (!candidate) return fail(std::move(candidate.error()));
    return games::game_candidate_json(*candidate);
  });
}

void scan_games(CommandCall& call) {
  auto state = call.state<AppState>("state");
  if (!state) return call.refuse(state.error());
  auto options = call.record_arg<games_scan::ScanOptions>("options", games_scan::read_scan_options);
  if (!options) return call.refuse(options.error());
  run_blocking(call, [=]() mutable { return games_scan::scan_games(state->db, *options); });
}

}  // namespace vlm::app::glue
