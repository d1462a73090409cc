/*
 * Works out which Wine prefix a registered game uses by trying two routes in order.
 * locate_game_prefix first derives the path from the game's folder and App ID; if either does not
 * fit, it finds the launcher entry for the game, goes from that record to Heroic's config folder,
 * reads the app's JSON there and picks a Proton or plain Wine layout. A step that finds nothing
 * ends its route with an empty result, so callers cannot tell an unreadable file from a missing
 * entry. Nothing is cached between calls.
 */
#include "games/prefixes/prefix_location.hpp"

#include <pwd.h>
#include <unistd.h>

#include <map>

#include <nlohmann/json.hpp>

#include "core/json/record.hpp"
#include "core/paths/paths.hpp"
#include "games/registry/game_root.hpp"
#include "records/discovery.hpp"
#include "games/scan/heroic_stores.hpp"
#include "games/scan/launcher_files.hpp"
#include "games/scan/launcher_roots.hpp"

namespace vlm::game_prefixes {
namespace {

// The name Wine gave the user's folder: the login name of this process.
std::string login_name() {
  // The entry lives in storage the C library owns and may reuse, so the name is copied into the
  // returned string. A user id without an entry gets the Proton name.
  if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_name != nullptr) {
    return entry->pw_name;
  }
  return std::string(kProtonUserName);
}

std::optional<nlohmann::json> read_json_file(std::string_view path) {
  auto text = games_scan::read_launcher_metadata(path);
  if (!text) return std::nullopt;
  // With exceptions turned off, malformed text yields a discarded value, which the next check
  // treats like any root that is not an object.
  nlohmann::json value = nlohmann::json::parse(*text, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  return value;
}

}  // namespace

// Works on the text alone: "/mnt/g/steamapps/common/Foo" gives "/mnt/g", while
// "/mnt/g/steamapps/common/Foo/bin" gives none because its parent is not "common". The names are
// compared with case.
std::optional<std::string> steam_library_of(std::string_view game_root) {
  const std::string_view common = games::parent_path(game_root);
  const std::string_view steamapps = games::parent_path(common);
  if (games::final_component(game_root).empty() || games::final_component(common) != "common" ||
      games::final_component(steamapps) != "steamapps") {
    return std::nullopt;
  }
  const std::string_view library = games::parent_path(steamapps);
  if (library.empty()) return std::nullopt;
  return std::string(library);
}

std::string steam_compat_data_path(std::string_view library, std::string_view app_id) {
  return games::join_path(games::join_path(library, "steamapps/compatdata"), app_id);
}

WindowsUserFolders prefix_user_folders(std::string_view prefix, std::string_view user) {
  WindowsUserFolders folders;
  folders.prefix = std::string(prefix);
  folders.user_folder = games::join_path(games::join_path(prefix, "drive_c/users"), user);
  folders.local_app_data = games::join_path(folders.user_folder, "AppData/Local");
  folders.roaming_app_data = games::join_path(folders.user_folder, "AppData/Roaming");
  folders.documents = games::join_path(folders.user_folder, "Documents");
  // Only the user folder is checked on disk. The three folders below it are just composed, so they
  // may be missing even when this is true.
  folders.present = paths::folder_resolves_to_itself(folders.user_folder);
  return folders;
}

WindowsUserFolders steam_prefix_folders(std::string_view library, std::string_view app_id) {
  // An App ID is digits only; anything else would name another folder than the app's.
  if (app_id.empty() || app_id.find_first_not_of("0123456789") != std::string_view::npos) {
    // All paths stay empty and present stays false. locate_game_prefix passes this on as a filled
    // optional, so a caller has to look at present too.
    return WindowsUserFolders{};
  }
  return prefix_user_folders(games::join_path(steam_compat_data_path(library, app_id), "pfx"), kProtonUserName);
}

std::optional<LauncherGame> find_launcher_game(std::string_view game_root, std::span<const std::string> record_files) {
  auto root = games::canonicalize(game_root);
  if (!root) return std::nullopt;
  const auto lists_root = [&](std::string_view install_path) {
    // An install path that cannot be canonicalized counts as no match, so a stale entry does not
    // end the search.
    auto listed = games::canonicalize(install_path);
    return listed && *listed == *root;
  };
  for (const auto& file : record_files) {
    auto text = games_scan::read_launcher_metadata(file);
    if (!text) continue;
    if (const auto store = games_scan::heroic_store_of(file)) {
      auto entries = games_scan::read_heroic_store_installs(*store, *text);
      if (!entries) continue;
      for (const auto& entry : *entries) {
        if (entry && lists_root(entry->install_path)) return LauncherGame{entry->app_name, file, true};
      }
      // A store file has its own format, so without this step an unmatched one would be parsed
      // again below as a Legendary map.
      continue;
    }
    // Values stay raw JSON so that one odd entry does not spoil the others. The map iterates in
    // key order: if two apps list the same folder, the lower name wins.
    auto entries = json::read_record<std::map<std::string, nlohmann::json>>(*text);
    if (!entries) continue;
    for (const auto& [app_name, entry] : *entries) {
      // For an entry that is not an object, end() stands for "not found", so one comparison below
      // covers both cases. The string check must come before get, which throws on another type.
      const auto path = entry.is_object() ? entry.find("install_path") : entry.end();
      if (path == entry.end() || !path->is_string() || !lists_root(path->get<std::string>())) continue;
      return LauncherGame{app_name, file, games_scan::heroic_config_of(file).has_value()};
    }
  }
  return std::nullopt;
}

namespace {

std::vector<std::string> launcher_record_files() {
  auto roots = games_scan::discover_launcher_roots();
  // Legendary's files go first, and the first match wins, so they take precedence over the store
  // files for a folder listed in both.
  std::vector<std::string> files = std::move(roots.legendary_installed_files);
  files.insert(files.end(), roots.heroic_store_files.begin(), roots.heroic_store_files.end());
  return files;
}

}  // namespace

std::optional<records::DiscoverySource> launcher_source_of(std::string_view game_root) {
  auto game = find_launcher_game(game_root, launcher_record_files());
  if (!game) return std::nullopt;
  // The kind is Epic even for a match from a GOG or Amazon store file. The lookup by GameRecord
  // accepts only this kind with both fields set, so the two must change together.
  return records::DiscoverySource{.kind = records::DiscoveryKind::Epic,
                                  .metadata_path = std::move(game->installed_file),
                                  .launcher_app_name = std::move(game->app_name)};
}

std::optional<LauncherGame> find_launcher_game(const games::GameRecord& game) {
  // The scan's sources are kept in the registration's identification record.
  const nlohmann::json metadata = nlohmann::json::parse(game.metadata.text, nullptr, false);
  // Metadata that does not parse ends up at end() here, and the search falls through to the record
  // files on disk.
  const auto identification = metadata.is_object() ? metadata.find("lastIdentification") : metadata.end();
  if (identification != metadata.end() && identification->is_object()) {
    const auto sources = identification->find("sources");
    if (sources != identification->end() && sources->is_array()) {
      for (const auto& value : *sources) {
        auto source = json::record_from_value<records::DiscoverySource>(value);
        if (!source || source->kind != records::DiscoveryKind::Epic || !source->launcher_app_name ||
            !source->metadata_path) {
          continue;
        }
        // The first complete Epic source is taken as recorded, without comparing it with the
        // game's current root_path.
        return LauncherGame{*source->launcher_app_name, *source->metadata_path,
                            games_scan::heroic_config_of(*source->metadata_path).has_value()};
      }
    }
  }
  return find_launcher_game(game.root_path, launcher_record_files());
}

std::optional<std::string> heroic_games_config_dir(const LauncherGame& game) {
  if (!game.heroic) return std::nullopt;
  auto config = games_scan::heroic_config_of(game.installed_file);
  if (!config) return std::nullopt;
  return games::join_path(*config, "GamesConfig");
}

std::optional<std::string> heroic_wine_prefix(std::string_view games_config_dir, std::string_view app_name) {
  // The name is built into a file name below, so one that is not a proper path component is
  // refused before the path is made.
  if (!paths::is_safe_path_component_text(app_name)) return std::nullopt;
  auto config = read_json_file(games::join_path(games_config_dir, std::string(app_name) + ".json"));
  if (!config) return std::nullopt;
  // The settings sit under the app's own name, as in {"Abc": {"winePrefix": "/home/u/p"}} inside
  // Abc.json.
  const auto app = config->find(std::string(app_name));
  if (app == config->end() || !app->is_object()) return std::nullopt;
  const auto prefix = app->find("winePrefix");
  if (prefix == app->end() || !prefix->is_string()) return std::nullopt;
  std::string text = prefix->get<std::string>();
  // A relative path would resolve against this process's working directory, so it is dropped.
  if (!text.starts_with('/')) return std::nullopt;
  return text;
}

WindowsUserFolders heroic_prefix_folders(std::string_view wine_prefix) {
  // Heroic hands a Proton prefix to Proton as its compatdata folder, so Wine's own prefix is pfx/.
  const std::string proton_prefix = games::join_path(wine_prefix, "pfx");
  if (paths::folder_resolves_to_itself(proton_prefix)) return prefix_user_folders(proton_prefix, kProtonUserName);
  WindowsUserFolders steam_user = prefix_user_folders(wine_prefix, kProtonUserName);
  if (steam_user.present) return steam_user;
  // Last choice, returned whether it exists or not; present tells which.
  return prefix_user_folders(wine_prefix, login_name());
}

std::optional<WindowsUserFolders> locate_game_prefix(const games::GameRecord& game) {
  if (game.steam_app_id) {
    // Returned even when the prefix is not on disk yet, so Heroic is not tried for such a game. An
    // App ID with a folder outside steamapps/common does go on to the launcher records.
    if (auto library = steam_library_of(game.root_path)) return steam_prefix_folders(*library, *game.steam_app_id);
  }
  auto launcher = find_launcher_game(game);
  if (!launcher) return std::nullopt;
  auto config_dir = heroic_games_config_dir(*launcher);
  if (!config_dir) return std::nullopt;
  auto prefix = heroic_wine_prefix(*config_dir, launcher->app_name);
  if (!prefix) return std::nullopt;
  return heroic_prefix_folders(*prefix);
}

}  // namespace vlm::game_prefixes
