// The two sections of a "modsettings.lsx" document that the diagnostics read: the installed
// modules ("Mods") and their load order ("ModOrder"), found among the direct children of an
// element. A document with either section twice is one this program does not understand.
#pragma once

#include <optional>
#include <string_view>

#include <pugixml.hpp>

#include "core/error/app_error.hpp"

namespace vlm::game_actions {

inline constexpr std::string_view kModSettingsUnsupportedText = "modsettings.lsx 的 ModuleSettings 结构不受支持";

// The child `node` whose "id" is exactly "Mods"; none when there is none.
Result<std::optional<pugi::xml_node>> find_mods_section(const pugi::xml_node& parent);
// The same for "ModOrder".
Result<std::optional<pugi::xml_node>> find_mod_order_section(const pugi::xml_node& parent);

}  // namespace vlm::game_actions
