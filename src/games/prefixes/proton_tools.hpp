// The Proton a Steam game runs with, as Steam would choose it: the compatibility tool Steam's
// config.vdf maps to the app (CompatToolMapping), else the newest Proton installed in a library.
// Reads Steam's files and folder listings; takes no lock.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/app_error.hpp"

namespace vlm::game_prefixes {

// A Steam installation: the folder holding config/config.vdf and steamapps.
struct SteamInstall {
  std::string root;
  std::vector<std::string> libraries;  // the root's own library first, then libraryfolders.vdf's
};

// The first of `roots` that holds config/config.vdf, with its libraries.
std::optional<SteamInstall> find_steam_install(std::span<const std::string> roots);
// The same over the Steam roots of this machine.
std::optional<SteamInstall> find_steam_install();

// The tool name config.vdf maps to `app_id` ("proton_experimental", "GE-Proton9-7"), else the
// name mapped to "0" (the default for every app), else none. Fails only when the file cannot be read.
Result<std::optional<std::string>> compat_tool_name(const SteamInstall& steam, std::string_view app_id);

// The "proton" script of a named tool: a tool under compatibilitytools.d that declares the name,
// else the folder a Valve Proton of that name is installed in ("proton_9" is "Proton 9.0",
// "proton_63" "Proton 6.3", "proton_experimental" "Proton - Experimental").
std::optional<std::string> proton_of_tool(const SteamInstall& steam, std::string_view tool_name);
// The newest "Proton <version>" installed in a library, else "Proton - Experimental".
std::optional<std::string> newest_proton(const SteamInstall& steam);

}  // namespace vlm::game_prefixes
