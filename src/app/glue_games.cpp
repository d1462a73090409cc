// Glue of the game commands: identifying one folder, the paged scan and the registered games.
#include <filesystem>

#include <nlohmann/json.hpp>

#include "app/app_state.hpp"
#include "app/async_runtime.hpp"
#include "app/command_glue.hpp"
#include "app/manager_catalog_task.hpp"
#include "core/json/record.hpp"
#include "games/adapter_packages/catalog_release.hpp"
#include "games/registry/game_record.hpp"
#include "games/registry/identify.hpp"
#include "games/registry/registration.hpp"
#include "games/prefixes/prefix_location.hpp"
#include "games/prefixes/user_root_choices.hpp"
#include "games/roots/user_roots.hpp"
#include "games/scan/scan_engine.hpp"
#include "model/manager_catalog/catalog_client.hpp"
#include "model/manager_catalog/catalog_release.hpp"
#include "records/discovery.hpp"

namespace vlm::app::glue {

// Turns the game commands into calls on the registry, scan, root and prefix modules: arguments are
// checked first, then the work runs in a lambda that owns copies of them, and its result is
// answered as JSON text. Registration is the one command with two routes. A call that carries a
// cloud adapter goes through a catalog task that fetches a release and then registers against it,
// and a call without one registers locally on the blocking pool. An error inside the work becomes
// the answer of the task, while an error in an argument refuses the call before any work starts.
void register_game(CommandCall& call) {
  auto state = call.state<AppState>("state");
  if (!state) return call.refuse(state.error());
  auto directory = call.arg<std::string>("directory");
  if (!directory) return call.refuse(directory.error());
  // An optional argument has two layers: the outer result fails when the argument cannot be read,
  // and the inner optional is empty when it is absent. Only the outer failure refuses the call, so
  // an absent slug travels on as an empty optional.
  auto adapter_slug = call.optional_arg<std::string>("adapterSlug");
  if (!adapter_slug) return call.refuse(adapter_slug.error());
  auto from_discovery = call.optional_arg<bool>("fromDiscovery");
  if (!from_discovery) return call.refuse(from_discovery.error());
  auto cloud = call.optional_record_arg<records::CatalogReleaseSelection>(
      "cloudAdapter", [](const nlohmann::json& v) { return json::from_value<records::CatalogReleaseSelection>(v); });
  if (!cloud) return call.refuse(cloud.error());
  auto discovery_name = call.optional_arg<std::string>("discoveryName");
  if (!discovery_name) return call.refuse(discovery_name.error());
  const games::RegisterGameRequest request{
      .directory = *directory, .adapter_slug = *adapter_slug, .from_discovery = from_discovery->value_or(false)};
  if (cloud->has_value()) {
    // The catalog release is fetched and checked first, then installed (or its installed copy
    // reused) and the game registered against it.
    const records::CatalogReleaseSelection selection = **cloud;
    // Without a discovery name the last part of the directory names the game: a directory of
    // /games/Foo gives Foo. Only an absent name is replaced; one that is given but empty is kept
    // as it is.
    const records::CatalogGameRegistration registration{
        *directory, discovery_name->value_or(std::filesystem::path(*directory).filename().string())};
    run_catalog_task(
        call,
        [=](std::stop_token stop) -> Result<records::CatalogPreview> {
          // The catalog route takes only a discovered folder with no adapter slug of its own. A
          // call that leaves out fromDiscovery counts as false and ends here, and so does one that
          // sends a slug beside the cloud adapter. The test stands before the client is built, so
          // a refused combination costs no request.
          if (!request.from_discovery || request.adapter_slug) {
            return fail(AppError::invalid(std::string(games::kCloudNeedsDiscoveryText)));
          }
          auto client = manager_catalog::build_catalog_http_client();
          if (!client) return fail(std::move(client.error()));
          return manager_catalog::load_catalog_release(*client, state->db, selection.plugin_id, selection.release_id, stop);
        },
        [=](const records::CatalogPreview& preview) -> Result<std::string> {
          // This step is given the checked preview and no stop token, so a stop request reaches
          // the fetch above but not the installation and registration here.
          auto game = adapter_packages::register_game_with_catalog_adapter(
              transaction_context(*state), manager_catalog::release_package_of(preview), registration);
          if (!game) return fail(std::move(game.error()));
          return games::game_record_json(*game);
        },
        "安装云插件失败");
    // The call has been handed to the catalog task by now. Without this return the local
    // registration below would start for the same folder as well.
    return;
  }
  run_blocking(call, [=]() -> Result<std::string> {
    // The launcher that installed the folder is noted with it, so that the game is started by the
    // app name the launcher knows it by.
    games::RegisterGameRequest registration = request;
    if (auto launcher = game_prefixes::launcher_source_of(registration.directory)) {
      registration.launcher_sources.push_back(std::move(*launcher));
    }
    auto game = games::register_game_locally(state->db, state->roots, registration);
    if (!game) return fail(std::move(game.error()));
    return games::game_record_json(*game);
  });
}

// Answers with a candidate for one folder, worked out from the database and the directory.
// Registering is a separate command, which takes the directory again and not this candidate.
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
  // The reader passed here turns the options record into scan options while the call is still
  // being checked, so a malformed record refuses the call and no scan starts.
  auto options = call.record_arg<games_scan::ScanOptions>("options", games_scan::read_scan_options);
  if (!options) return call.refuse(options.error());
  run_blocking(call, [=]() mutable { return games_scan::scan_games(state->db, *options); });
}

void list_games(CommandCall& call) {
  auto state = call.state<AppState>("state");
  if (!state) return call.refuse(state.error());
  run_blocking(call, [=]() -> Result<std::string> {
    // A read only reads: the mod counts stored with each game are kept true by every status
    // change of a file transaction, in the same database transaction.
    auto games = games::list_games_sorted(state->db);
    if (!games) return fail(std::move(games.error()));
    return games::game_records_json(*games);
  });
}

void get_game(CommandCall& call) {
  auto state = call.state<AppState>("state");
  if (!state) return call.refuse(state.error());
  auto id = call.arg<std::string>("id");
  if (!id) return call.refuse(id.error());
  run_blocking(call, [=]() -> Result<std::string> {
    // An id that cannot be loaded comes back as an error, so the caller gets either one whole game
    // record or a failure.
    auto game = games::load_registered_game_locked(state->db, *id);
    if (!game) return fail(std::move(game.error()));
    return games::game_record_json(*game);
  });
}

void list_user_roots(CommandCall& call) {
  auto state = call.state<AppState>("state");
  if (!state) return call.refuse(state.error());
  auto game_id = call.arg<std::string>("gameId");
  if (!game_id) return call.refuse(game_id.error());
  run_blocking(call, [=]() -> Result<std::string> {
    auto roots = game_roots::load_game_user_roots(state->db, *game_id);
    if (!roots) return fail(std::move(roots.error()));
    return game_roots::user_root_map_json(*roots);
  });
}

void list_user_root_choices(CommandCall& call) {
  auto state = call.state<AppState>("state");
  if (!state) return call.refuse(state.error());
  auto game_id = call.arg<std::string>("gameId");
  if (!game_id) return call.refuse(game_id.error());
  run_blocking(call, [=]() -> Result<std::string> {
    // These are the choices offered for a game, while list_user_roots gives the roots loaded for
    // it; the two answers have different JSON writers and cannot stand in for each other.
    auto choices = game_prefixes::list_user_root_choices(state->db, *game_id);
    if (!choices) return fail(std::move(choices.error()));
    return game_prefixes::user_root_choices_json(*choices);
  });
}

void register_user_root(CommandCall& call) {
  auto state = call.state<AppState>("state");
  if (!state) return call.refuse(state.error());
  auto game_id = call.arg<std::string>("gameId");
  if (!game_id) return call.refuse(game_id.error());
  auto root_id = call.arg<std::string>("rootId");
  if (!root_id) return call.refuse(root_id.error());
  auto directory = call.arg<std::string>("directory");
  if (!directory) return call.refuse(directory.error());
  run_blocking(call, [=]() -> Result<std::string> {
    auto path = game_roots::register_game_user_root(state->db, state->roots, *game_id, *root_id, *directory);
    if (!path) return fail(std::move(path.error()));
    // The answer must be JSON, so the path is written as a quoted and escaped string: D:\Saves
    // goes out as "D:\\Saves". Returning the bare path would give the caller text it cannot parse.
    return nlohmann::json(*path).dump();
  });
}

}  // namespace vlm::app::glue
