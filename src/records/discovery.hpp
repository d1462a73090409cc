// Records of finding and registering games: how a scan found a candidate folder
// (`DiscoverySource`, the column source of the scan database's sources table), what the scan
// takes from an Epic Games Launcher install manifest (`EpicManifest`), the game registration kept
// in a plug-in deployment (`CatalogGameRegistration`), one game of the Legendary launcher's file
// (`LegendaryInstall`), the catalog release chosen at registration (`CatalogReleaseSelection`), and
// one entry of the built-in message catalogue (`Translation`). Pure; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include <nlohmann/json_fwd.hpp>

#include "core/error/app_error.hpp"
#include "core/json/describe.hpp"

namespace vlm::records {

enum class DiscoveryKind : std::uint8_t { User, Steam, Epic, Common };

// Written with all five keys (null for none), and the launcher's app name only when a launcher
// record gave one: the scan stores it under UNIQUE(root, source) with INSERT OR IGNORE, so this
// one fixed form decides when two finds of a root are the same source. Undeclared keys are skipped
// on reading.
struct DiscoverySource {
  DiscoveryKind kind = DiscoveryKind::User;
  std::optional<std::string> metadata_path;
  std::optional<std::string> display_name;
  std::optional<std::string> steam_app_id;
  std::optional<bool> complete_install;
  // The name the launcher (Legendary, Heroic) starts the game by, from its install record.
  std::optional<std::string> launcher_app_name;

  bool operator==(const DiscoverySource&) const = default;
};

// Read only, from the launcher's files (which carry many more keys; they are skipped).
struct EpicManifest {
  std::string install_location;
  std::string display_name;
  bool is_incomplete_install = false;
  bool needs_validation = false;

  bool operator==(const EpicManifest&) const = default;
};

// The game a catalog plug-in deployment registered: its folder and name. Refuses other keys.
struct CatalogGameRegistration {
  std::string root;
  std::string name;

  bool operator==(const CatalogGameRegistration&) const = default;
};

// One message of the catalogue as the back end reads it; the other languages are skipped.
struct Translation {
  std::string zh_cn;
  std::optional<std::string> legacy;  // another message key recorded with the entry

  bool operator==(const Translation&) const = default;
};

// One game of the Legendary launcher's installed-games file. Undeclared keys are skipped.
struct LegendaryInstall {
  std::string install_path;
  std::string title;
  bool needs_verification = false;

  bool operator==(const LegendaryInstall&) const = default;
};

// The catalog release chosen when a game is registered with a cloud adapter package. Refuses
// other keys.
struct CatalogReleaseSelection {
  std::string plugin_id;
  std::string release_id;

  bool operator==(const CatalogReleaseSelection&) const = default;
};

// Message key -> entry; a key given twice is refused.
using TranslationCatalogue = std::map<std::string, Translation>;

Result<DiscoverySource> read_discovery_source(std::string_view text);
std::string write_discovery_source(const DiscoverySource& source);
Result<EpicManifest> read_epic_manifest(std::string_view text);
Result<CatalogGameRegistration> read_catalog_game_registration(std::string_view text);
std::string write_catalog_game_registration(const CatalogGameRegistration& registration);
Result<TranslationCatalogue> read_translation_catalogue(std::string_view text);
// From a member of the launcher file's top-level object, and from the command argument. Json error.
Result<LegendaryInstall> read_legendary_install(const nlohmann::json& value);
Result<CatalogReleaseSelection> read_catalog_release_selection(const nlohmann::json& value);

}  // namespace vlm::records

template <>
struct vlm::json::Enum<vlm::records::DiscoveryKind> {
  static constexpr std::string_view names[] = {"user", "steam", "epic", "common"};
};

template <>
struct vlm::json::Record<vlm::records::DiscoverySource> {
  using T = vlm::records::DiscoverySource;
  static constexpr std::string_view name = "DiscoverySource";
  static constexpr auto fields = std::tuple{
      field("kind", &T::kind),
      field("metadataPath", &T::metadata_path),
      field("displayName", &T::display_name),
      field("steamAppId", &T::steam_app_id),
      field("completeInstall", &T::complete_install),
      field("launcherAppName", &T::launcher_app_name).default_if_absent().omit_if_none()};
  static constexpr UnknownKeys unknown = UnknownKeys::Skip;
};

template <>
struct vlm::json::Record<vlm::records::EpicManifest> {
  using T = vlm::records::EpicManifest;
  static constexpr std::string_view name = "EpicManifest";
  static constexpr auto fields = std::tuple{field("InstallLocation", &T::install_location),
                                            field("DisplayName", &T::display_name),
                                            field("bIsIncompleteInstall", &T::is_incomplete_install).default_if_absent(),
                                            field("bNeedsValidation", &T::needs_validation).default_if_absent()};
  static constexpr UnknownKeys unknown = UnknownKeys::Skip;
};

template <>
struct vlm::json::Record<vlm::records::CatalogGameRegistration> {
  using T = vlm::records::CatalogGameRegistration;
  static constexpr std::string_view name = "CatalogGameRegistration";
  static constexpr auto fields = std::tuple{field("root", &T::root), field("name", &T::name)};
};

template <>
struct vlm::json::Record<vlm::records::Translation> {
  using T = vlm::records::Translation;
  static constexpr std::string_view name = "Translation";
  static constexpr auto fields = std::tuple{field("zh-CN", &T::zh_cn), field("legacy", &T::legacy)};
  static constexpr UnknownKeys unknown = UnknownKeys::Skip;
};

template <>
struct vlm::json::Record<vlm::records::LegendaryInstall> {
  using T = vlm::records::LegendaryInstall;
  static constexpr std::string_view name = "LegendaryInstall";
  static constexpr auto fields = std::tuple{field("install_path", &T::install_path), field("title", &T::title),
                                            field("needs_verification", &T::needs_verification).default_if_absent()};
  static constexpr UnknownKeys unknown = UnknownKeys::Skip;
};

template <>
struct vlm::json::Record<vlm::records::CatalogReleaseSelection> {
  using T = vlm::records::CatalogReleaseSelection;
  static constexpr std::string_view name = "CatalogReleaseSelection";
  static constexpr auto fields = std::tuple{field("pluginId", &T::plugin_id), field("releaseId", &T::release_id)};
};
