// Which catalog entry an installed catalog plug-in follows, and whether that entry is a newer
// release of it. Pure; any thread.
#pragma once

#include <optional>
#include <string>

#include "model/manager_catalog/catalog_games.hpp"

namespace vlm::manager_catalog {

struct FoundCatalogEntry {
  const records::CatalogPlugin* entry = nullptr;
  const CatalogGame* game = nullptr;
};

// With a recorded plug-in id, the first entry (games and plug-ins in catalog order) of that slug
// and id; without one, the first entry of the slug unless the reply names the slug more than once.
// None when nothing fits.
std::optional<FoundCatalogEntry> find_installed_catalog_entry(const CatalogGamesRead& catalog, const std::string& slug,
                                                              const std::optional<std::string>& plugin_id);

}  // namespace vlm::manager_catalog
