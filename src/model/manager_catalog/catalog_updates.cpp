/*
 * Matches an installed plug-in to its catalog entry by walking the list in order, and returns
 * pointers into the caller's `catalog`, valid only while that list lives unchanged.
 */
#include "model/manager_catalog/catalog_updates.hpp"

namespace vlm::manager_catalog {

std::optional<FoundCatalogEntry> find_installed_catalog_entry(const CatalogGamesRead& catalog, const std::string& slug,
                                                              const std::optional<std::string>& plugin_id) {
  // A recorded id settles which entry is meant, so repeated slugs matter only without one.
  if (!plugin_id && catalog.duplicated_slugs.contains(slug)) return std::nullopt;
  for (const auto& game : catalog.list.games) {
    for (const auto& plugin : game.plugins) {
      if (plugin.slug == slug && (!plugin_id || plugin.id.text == *plugin_id)) return FoundCatalogEntry{&plugin, &game};
    }
  }
  return std::nullopt;
}

}  // namespace vlm::manager_catalog
