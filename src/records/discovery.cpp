/*
 * Reads and writes the discovery and registration records by handing them to the generic JSON
 * code, which is driven by the key tables in the header. A change to a stored form is therefore
 * made there, not here.
 */
#include "records/discovery.hpp"

#include <nlohmann/json.hpp>

#include "core/json/record.hpp"

namespace vlm::records {

Result<DiscoverySource> read_discovery_source(std::string_view text) { return json::read_record<DiscoverySource>(text); }

// A default source gives kind "user" and four nulls, with no launcherAppName key.
std::string write_discovery_source(const DiscoverySource& source) { return json::write(source); }

Result<EpicManifest> read_epic_manifest(std::string_view text) { return json::read_record<EpicManifest>(text); }

Result<CatalogGameRegistration> read_catalog_game_registration(std::string_view text) {
  return json::read_record<CatalogGameRegistration>(text);
}

std::string write_catalog_game_registration(const CatalogGameRegistration& registration) {
  return json::write(registration);
}

Result<TranslationCatalogue> read_translation_catalogue(std::string_view text) {
  return json::read_record<TranslationCatalogue>(text);
}

// Takes a parsed value, not text, so one game's entry is read with its own Result.
Result<LegendaryInstall> read_legendary_install(const nlohmann::json& value) {
  return json::record_from_value<LegendaryInstall>(value);
}

Result<CatalogReleaseSelection> read_catalog_release_selection(const nlohmann::json& value) {
  return json::record_from_value<CatalogReleaseSelection>(value);
}

}  // namespace vlm::records
