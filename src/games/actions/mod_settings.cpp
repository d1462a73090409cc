/*
 * Finds a section by scanning an element's direct children for a "node" with a given "id"; both
 * public lookups differ only in that id.
 */
#include "games/actions/mod_settings.hpp"

#include <cstring>
#include <string>

namespace vlm::game_actions {

namespace {

Result<std::optional<pugi::xml_node>> find_section(const pugi::xml_node& parent, const char* id) {
  std::optional<pugi::xml_node> found;
  for (const pugi::xml_node child : parent.children()) {
    if (child.type() != pugi::node_element || std::strcmp(child.name(), "node") != 0) continue;
    const pugi::xml_attribute attribute = child.attribute("id");
    if (!attribute || std::strcmp(attribute.value(), id) != 0) continue;
    // The scan goes on after the first match just to reach this test; returning early would hide a
    // duplicate. Finding nothing is a success with an empty optional.
    if (found) return fail(AppError::invalid(std::string(kModSettingsUnsupportedText)));
    found = child;
  }
  return found;
}

}  // namespace

Result<std::optional<pugi::xml_node>> find_mods_section(const pugi::xml_node& parent) {
  return find_section(parent, "Mods");
}

Result<std::optional<pugi::xml_node>> find_mod_order_section(const pugi::xml_node& parent) {
  return find_section(parent, "ModOrder");
}

}  // namespace vlm::game_actions
