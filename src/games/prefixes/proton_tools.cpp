/*
 * Finds a Steam installation and a runnable Proton script inside it. find_steam_install supplies
 * the root and library list the other lookups take; compat_tool_name reads the tool name chosen
 * for an app, proton_of_tool turns such a name into a script path, and newest_proton needs no name
 * at all. These steps do not call one another, so the caller chains them and decides when to fall
 * back. Only compat_tool_name reports errors; elsewhere an unreadable file or folder counts as
 * absent.
 */
#include "games/prefixes/proton_tools.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "core/paths/paths.hpp"
#include "core/util/ascii_text.hpp"
#include "games/registry/game_root.hpp"
#include "games/scan/keyvalues.hpp"
#include "games/scan/launcher_files.hpp"
#include "games/scan/launcher_roots.hpp"

namespace vlm::game_prefixes {
namespace {

using games_scan::KeyValuesObject;

constexpr std::string_view kProtonScript = "proton";
constexpr std::string_view kSteamProtonPrefix = "Proton ";
constexpr std::string_view kExperimentalFolder = "Proton - Experimental";
constexpr std::string_view kDefaultMappingKey = "0";

// Follows the keys down through nested objects; a missing key or a plain text value on the way
// gives null. Keys have to be passed in lower case to match the parsed ones. The result points
// into `object`, so the parsed document must outlive it.
const KeyValuesObject* object_at(const KeyValuesObject& object, std::initializer_list<std::string_view> keys) {
  const KeyValuesObject* current = &object;
  for (const auto key : keys) {
    const auto found = current->find(std::string(key));
    if (found == current->end() || found->second.object() == nullptr) return nullptr;
    current = found->second.object();
  }
  return current;
}

// The "proton" script of a tool folder when it is a runnable regular file.
std::optional<std::string> proton_script(std::string_view folder) {
  const std::string script = games::join_path(folder, kProtonScript);
  struct stat st {};
  // A folder can pass the X_OK test as well, hence the regular file check. stat follows links, so
  // a link to a runnable script is accepted.
  if (::stat(script.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(script.c_str(), X_OK) != 0) {
    return std::nullopt;
  }
  return script;
}

std::optional<std::string> in_some_library(const SteamInstall& steam, std::string_view folder_name) {
  for (const auto& library : steam.libraries) {
    if (auto script = proton_script(games::join_path(games::join_path(library, "steamapps/common"), folder_name))) {
      return script;
    }
  }
  return std::nullopt;
}

// The folders of Steam's own Proton builds a tool name may stand for: "proton_9" and "proton_10"
// are whole releases ("Proton 9.0"), "proton_63" is "Proton 6.3".
std::vector<std::string> steam_proton_folder_names(std::string_view tool_name) {
  const std::string lower = util::ascii_lowercase(tool_name);
  if (lower == "proton_experimental") return {std::string(kExperimentalFolder)};
  if (lower == "proton_hotfix") return {"Proton Hotfix"};
  constexpr std::string_view prefix = "proton_";
  if (!lower.starts_with(prefix)) return {};
  const std::string digits = lower.substr(prefix.size());
  // all_of is true for an empty range, so a bare "proton_" needs its own check.
  if (digits.empty() || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) return {};
  std::vector<std::string> names{std::string(kSteamProtonPrefix) + digits + ".0"};
  // The digits do not say where the dot belongs, so both readings are offered, whole release
  // first: "63" gives "Proton 63.0" then "Proton 6.3", and "10" gives "Proton 10.0" then "Proton
  // 1.0". proton_of_tool takes the first that is installed.
  if (digits.size() > 1) names.push_back(std::string(kSteamProtonPrefix) + digits.substr(0, 1) + "." + digits.substr(1));
  return names;
}

// "Proton 9.0" -> {9, 0}; none for any other folder name.
std::optional<std::pair<int, int>> steam_proton_version(std::string_view folder) {
  if (!folder.starts_with(kSteamProtonPrefix)) return std::nullopt;
  folder.remove_prefix(kSteamProtonPrefix.size());
  const auto dot = folder.find('.');
  // Both sides of the dot need at least one digit, so "Proton 9." and "Proton .5" are refused. The
  // loops below also refuse any suffix, such as "Proton 9.0 (Beta)".
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == folder.size()) return std::nullopt;
  int major = 0;
  int minor = 0;
  for (char c : folder.substr(0, dot)) {
    if (c < '0' || c > '9') return std::nullopt;
    major = major * 10 + (c - '0');
  }
  for (char c : folder.substr(dot + 1)) {
    if (c < '0' || c > '9') return std::nullopt;
    minor = minor * 10 + (c - '0');
  }
  return std::pair{major, minor};
}

}  // namespace

std::optional<SteamInstall> find_steam_install(std::span<const std::string> roots) {
  for (const auto& given : roots) {
    auto root = games::canonicalize(given);
    // The root is canonicalized first, so it may be given through a link, but config.vdf below it
    // has to resolve to itself.
    if (!root || !paths::resolves_to_itself(games::join_path(*root, "config/config.vdf"))) continue;
    SteamInstall steam{*root, {*root}};
    // A missing or malformed library list is no failure: the install is still returned with the
    // root as its only library.
    if (auto text = games_scan::read_launcher_metadata(games::join_path(*root, "steamapps/libraryfolders.vdf"))) {
      if (auto listed = games_scan::parse_library_folders(*text)) {
        for (const auto& library : *listed) {
          // Skips a listed root, which would otherwise be searched twice. The comparison is on
          // text, so another spelling of the same folder stays as a second entry.
          if (library.starts_with('/') && std::ranges::find(steam.libraries, library) == steam.libraries.end()) {
            steam.libraries.push_back(library);
          }
        }
      }
    }
    return steam;
  }
  return std::nullopt;
}

std::optional<SteamInstall> find_steam_install() {
  // The temporary holding the roots lives until this full expression ends, so the span over them
  // stays valid during the call.
  return find_steam_install(games_scan::discover_launcher_roots().steam_roots);
}

Result<std::optional<std::string>> compat_tool_name(const SteamInstall& steam, std::string_view app_id) {
  auto text = games_scan::read_launcher_metadata(games::join_path(steam.root, "config/config.vdf"));
  if (!text) return fail(std::move(text.error()));
  auto document = games_scan::parse_keyvalues_text(*text);
  if (!document) return fail(std::move(document.error()));
  const KeyValuesObject* mapping = object_at(*document,
                                             {"installconfigstore", "software", "valve", "steam", "compattoolmapping"});
  // No mapping section is a success without a name, unlike a file that cannot be read or parsed,
  // which returned an error above.
  if (mapping == nullptr) return std::optional<std::string>();
  // The app's own entry goes first. One without a usable name does not end the search: if the app
  // maps to "" and "0" maps to "proton_9", the result is "proton_9".
  for (const auto key : {app_id, kDefaultMappingKey}) {
    const auto entry = mapping->find(std::string(key));
    if (entry == mapping->end() || entry->second.object() == nullptr) continue;
    const auto name = entry->second.object()->find("name");
    if (name != entry->second.object()->end() && name->second.text() && !name->second.text()->empty()) {
      return std::optional<std::string>(*name->second.text());
    }
  }
  return std::optional<std::string>();
}

std::optional<std::string> proton_of_tool(const SteamInstall& steam, std::string_view tool_name) {
  // A tool the user added declares its internal name in compatibilitytool.vdf (keys are read in
  // lower case, so the name is compared that way).
  const std::string wanted = util::ascii_lowercase(tool_name);
  std::error_code ec;
  const std::filesystem::path tools = std::filesystem::path(steam.root) / "compatibilitytools.d";
  // A missing compatibilitytools.d sets ec and skips the loop, and an error while stepping ends
  // it; either way the search goes on to Steam's own builds.
  for (std::filesystem::directory_iterator it(tools, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string folder = it->path().string();
    auto text = games_scan::read_launcher_metadata(games::join_path(folder, "compatibilitytool.vdf"));
    if (!text) continue;
    auto document = games_scan::parse_keyvalues_text(*text);
    if (!document) continue;
    const KeyValuesObject* declared = object_at(*document, {"compatibilitytools", "compat_tools"});
    if (declared == nullptr || !declared->contains(wanted)) continue;
    // A folder that declares the name but has no runnable script is passed over, so a later folder
    // can still supply it.
    if (auto script = proton_script(folder)) return script;
  }
  for (const auto& name : steam_proton_folder_names(tool_name)) {
    if (auto script = in_some_library(steam, name)) return script;
  }
  return std::nullopt;
}

std::optional<std::string> newest_proton(const SteamInstall& steam) {
  std::optional<std::pair<int, int>> best_version;
  std::optional<std::string> best;
  for (const auto& library : steam.libraries) {
    // Fresh for each library, so one that cannot be listed does not stop the search of the next.
    std::error_code ec;
    const std::filesystem::path common = std::filesystem::path(library) / "steamapps/common";
    for (std::filesystem::directory_iterator it(common, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      const auto version = steam_proton_version(name);
      // Pairs compare as numbers, so {10, 0} beats {9, 0}, where the folder names as text would
      // sort the other way. An equal version does not replace the one already found, so the
      // earlier library keeps it.
      if (!version || (best_version && *version <= *best_version)) continue;
      if (auto script = proton_script(it->path().string())) {
        // The version is raised only once a script was found; otherwise a broken "Proton 10.0"
        // folder would hide a working "Proton 9.0".
        best_version = version;
        best = std::move(script);
      }
    }
  }
  if (best) return best;
  // "Proton - Experimental" has no version to compare, so it never enters the loop's ranking and
  // serves only when no numbered build is runnable.
  return in_some_library(steam, kExperimentalFolder);
}

}  // namespace vlm::game_prefixes
