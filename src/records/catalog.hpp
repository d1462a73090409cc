// Records of the maker platform's catalog of manager plug-ins: one plug-in release as the catalog
// lists it (`CatalogPlugin`), the preview of a release before install or import
// (`CatalogPreview`), its display data (`CatalogDisplay`), the catalog id rule and the tie between
// a plug-in's file addresses and its release. Pure; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error/app_error.hpp"
#include "core/json/describe.hpp"
#include "records/adapter.hpp"
#include "records/deployment.hpp"
#include "records/plugin_mcp.hpp"

namespace vlm::records {

// Ids of plug-ins, releases and authors: they travel as JSON integers or texts and are kept as
// the decimal text of a positive signed 64-bit integer, without sign or leading zero. Written as
// a JSON string.
struct CatalogId {
  std::string text;

  bool operator==(const CatalogId&) const = default;
};

// How an id travels: an integer within the signed 64-bit range, or a text.
struct CatalogIdForm : std::variant<std::int64_t, std::string> {
  using variant::variant;
};

inline constexpr std::string_view kCatalogIdRefusal = "目录 ID 必须是正整数";

// Whether a text parses as a signed 64-bit decimal above zero whose decimal form is the text
// itself (no sign, no leading zero, digits only).
bool is_catalog_id_text(std::string_view text);

// Undeclared keys are skipped on reading.
struct CatalogPlugin {
  CatalogId id;
  CatalogId release_id;
  std::string slug;
  std::string name;
  std::optional<std::string> game_name;  // left out when none
  std::string version;
  std::vector<Platform> platforms;
  std::string description;
  CatalogId author_id;
  std::string author_name;
  std::string steam_app_id;
  std::vector<std::string> tags;
  bool hidden = false;
  std::string adapter_url;
  std::string skill_url;

  bool operator==(const CatalogPlugin&) const = default;
};

// Written only.
struct CatalogDisplay {
  std::string description;
  std::optional<std::string> cover_url;  // null when none

  bool operator==(const CatalogDisplay&) const = default;
};

// Written only; every key always, null for none.
struct CatalogPreview {
  std::string game_name;
  CatalogPlugin plugin;
  std::string source;
  std::string adapter_json;
  std::string skill_markdown;
  PackageHashes hashes;
  std::vector<PluginMcpServer> mcp_servers;
  std::optional<std::string> installed_version;
  std::optional<CatalogDisplay> display;

  bool operator==(const CatalogPreview&) const = default;
};

// Reads one entry of the catalog's reply. Json error.
Result<CatalogPlugin> read_catalog_plugin(const nlohmann::json& value);
// Reads one catalog id. Json error: "data did not match any variant of untagged enum Id" for a
// value that is neither an integer within i64 nor a text, "目录 ID 必须是正整数" for a text that is
// not a canonical positive integer.
Result<CatalogId> read_catalog_id(const nlohmann::json& value);

struct ReleaseFile {
  std::string_view address;
  std::string_view file_name;
};

// Every address is "/api/v1/manager-plugins/releases/<release id>/<file name>", alone or right
// after `base_address` (scheme and host, no trailing slash), byte for byte. True for no files.
bool check_release_file_addresses(std::string_view base_address, std::string_view release_id,
                                  std::span<const ReleaseFile> files);

}  // namespace vlm::records

template <>
struct vlm::json::Untagged<vlm::records::CatalogIdForm> {
  static constexpr std::string_view name = "Id";
};

template <>
struct vlm::json::Converted<vlm::records::CatalogId> {
  using Repr = vlm::records::CatalogIdForm;
  static std::expected<vlm::records::CatalogId, std::string> from(Repr form);
  static Repr to(const vlm::records::CatalogId& id) { return Repr{id.text}; }
};

template <>
struct vlm::json::Record<vlm::records::CatalogPlugin> {
  using T = vlm::records::CatalogPlugin;
  static constexpr std::string_view name = "CatalogPlugin";
  static constexpr auto fields = std::tuple{field("id", &T::id),
                                            field("releaseId", &T::release_id),
                                            field("slug", &T::slug),
                                            field("name", &T::name),
                                            field("gameName", &T::game_name).omit_if_none(),
                                            field("version", &T::version),
                                            field("platforms", &T::platforms),
                                            field("description", &T::description),
                                            field("authorId", &T::author_id),
                                            field("authorName", &T::author_name),
                                            field("steamAppId", &T::steam_app_id),
                                            field("tags", &T::tags),
                                            field("hidden", &T::hidden),
                                            field("adapterUrl", &T::adapter_url),
                                            field("skillUrl", &T::skill_url)};
  static constexpr UnknownKeys unknown = UnknownKeys::Skip;
};

template <>
struct vlm::json::Record<vlm::records::CatalogDisplay> {
  using T = vlm::records::CatalogDisplay;
  static constexpr std::string_view name = "CatalogDisplay";
  static constexpr auto fields = std::tuple{field("description", &T::description), field("coverUrl", &T::cover_url)};
};

template <>
struct vlm::json::Record<vlm::records::CatalogPreview> {
  using T = vlm::records::CatalogPreview;
  static constexpr std::string_view name = "CatalogPreview";
  static constexpr auto fields = std::tuple{field("gameName", &T::game_name),
                                            field("plugin", &T::plugin),
                                            field("source", &T::source),
                                            field("adapterJson", &T::adapter_json),
                                            field("skillMarkdown", &T::skill_markdown),
                                            field("hashes", &T::hashes),
                                            field("mcpServers", &T::mcp_servers),
                                            field("installedVersion", &T::installed_version),
                                            field("display", &T::display)};
};
