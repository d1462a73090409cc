// The agent's request to install one archive of the mod library into one game
// (`LibraryInstallRequest`, the `request` argument of install_library_mod), with its two install
// modes and the FOMOD selection. Read from the tool's arguments only; never written. Pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error/app_error.hpp"
#include "core/json/describe.hpp"
#include "records/install.hpp"

namespace vlm::records {

// Take the FOMOD options the program selects for the archive.
enum class FomodSelection : std::uint8_t { Automatic };

struct ManualMapping {
  std::string source;
  std::string destination;

  bool operator==(const ManualMapping&) const = default;
};

// Install by the adapter package's rules.
struct AdapterInstallMode {
  std::string mod_type;
  std::optional<std::string> folder_name;
  std::optional<FomodSelection> fomod_selection;

  bool operator==(const AdapterInstallMode&) const = default;
};

// Install by reviewed per-file mappings.
struct ApprovedMappingsMode {
  std::optional<std::string> mod_type;
  LibrarySourceKind source_kind = LibrarySourceKind::Archive;
  std::vector<ManualMapping> mappings;

  bool operator==(const ApprovedMappingsMode&) const = default;
};

// Tagged by "mode": "adapter" or "approvedMappings".
using LibraryInstallMode = std::variant<AdapterInstallMode, ApprovedMappingsMode>;

// The mode's keys sit beside gameId and artifactId (also accepted as libraryEntryId; both at once
// is a repeated key); only an object will do.
struct LibraryInstallRequest {
  std::string game_id;
  std::string artifact_id;
  LibraryInstallMode mode;

  bool operator==(const LibraryInstallRequest&) const = default;
};

// Reads the request from the tool argument's value. Json error.
Result<LibraryInstallRequest> read_library_install_request(const nlohmann::json& value);

}  // namespace vlm::records

template <>
struct vlm::json::Enum<vlm::records::FomodSelection> {
  static constexpr std::string_view names[] = {"automatic"};
};

template <>
struct vlm::json::Record<vlm::records::ManualMapping> {
  using T = vlm::records::ManualMapping;
  static constexpr std::string_view name = "ManualMapping";
  static constexpr auto fields = std::tuple{field("source", &T::source), field("destination", &T::destination)};
};

template <>
struct vlm::json::Record<vlm::records::AdapterInstallMode> {
  using T = vlm::records::AdapterInstallMode;
  static constexpr std::string_view name = "Adapter";
  static constexpr std::string_view expecting = "struct variant LibraryInstallMode::Adapter";
  static constexpr auto fields = std::tuple{field("modType", &T::mod_type), field("folderName", &T::folder_name),
                                            field("fomodSelection", &T::fomod_selection)};
};

template <>
struct vlm::json::Record<vlm::records::ApprovedMappingsMode> {
  using T = vlm::records::ApprovedMappingsMode;
  static constexpr std::string_view name = "ApprovedMappings";
  static constexpr std::string_view expecting = "struct variant LibraryInstallMode::ApprovedMappings";
  static constexpr auto fields = std::tuple{field("modType", &T::mod_type), field("sourceKind", &T::source_kind),
                                            field("mappings", &T::mappings)};
};

template <>
struct vlm::json::TaggedUnion<vlm::records::LibraryInstallMode> {
  static constexpr std::string_view name = "LibraryInstallMode";
  static constexpr std::string_view tag = "mode";
  static constexpr std::string_view names[] = {"adapter", "approvedMappings"};
};

template <>
struct vlm::json::Record<vlm::records::LibraryInstallRequest> {
  using T = vlm::records::LibraryInstallRequest;
  static constexpr std::string_view name = "LibraryInstallRequest";
  static constexpr auto fields = std::tuple{field("gameId", &T::game_id),
                                            field("artifactId", &T::artifact_id).also_named("libraryEntryId"),
                                            field("mode", &T::mode).flatten()};
};
