// The adapter package document (`adapter.json`, the column adapter_json of plugins, catalog
// releases, drafts and publication copies): `GameAdapter` and its parts, described once so that
// the reader, the compact text, the value form and the content digest can never disagree.
//
// Reading is structural only: every record refuses undeclared and repeated keys; the content rules
// (schema version, slug and URL forms, references between parts) are the adapter checks' work.
// Writing: keys in declaration order; `steamAppId` and `sourcePrefix` null when none; `coverUrl`
// and `gameName` left out when none; `mcpServers` left out when empty. Pure; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error/app_error.hpp"
#include "core/json/describe.hpp"
#include "records/plugin_mcp.hpp"

namespace vlm::records {

enum class Platform : std::uint8_t { Windows, Macos, Linux };
enum class RootKind : std::uint8_t { Game, RegisteredUser };
enum class MarkerKind : std::uint8_t { File, Directory };
enum class ArchiveLayout : std::uint8_t { SingleFile, ModDirectory, StripPrefix, Manual };
enum class LoadOrderKind : std::uint8_t { None, LoaderDependencies, BethesdaPlugins, Redmod, Bg3ModSettings };

struct InstallRoot {
  std::string id;
  RootKind kind = RootKind::Game;
  std::string relative_path;
  std::vector<Platform> platforms;
  // Help the user find the base folder of a registered_user root; they grant no write access.
  std::vector<std::string> discovery_hints;
  std::string notes;

  bool operator==(const InstallRoot&) const = default;
};

struct Marker {
  std::string path;
  MarkerKind kind = MarkerKind::File;
  bool required = false;
  std::vector<Platform> platforms;

  bool operator==(const Marker&) const = default;
};

struct ModType {
  std::string id;
  std::string name;
  std::string root;  // id of an InstallRoot
  std::vector<std::string> extensions;
  std::string notes;

  bool operator==(const ModType&) const = default;
};

struct ArchiveRule {
  std::string mod_type;  // id of a ModType
  ArchiveLayout layout = ArchiveLayout::SingleFile;
  std::optional<std::string> source_prefix;  // the leading archive path strip_prefix removes
  std::vector<std::string> required_files;
  std::string notes;

  bool operator==(const ArchiveRule&) const = default;
};

struct AdapterPath {
  std::string root;  // id of an InstallRoot
  std::string path;
  std::vector<Platform> platforms;

  bool operator==(const AdapterPath&) const = default;
};

struct LoadOrder {
  LoadOrderKind kind = LoadOrderKind::None;
  std::vector<AdapterPath> paths;
  std::string notes;

  bool operator==(const LoadOrder&) const = default;
};

struct SourceReference {
  std::string title;
  std::string url;
  std::string checked_at;  // "%Y-%m-%d"

  bool operator==(const SourceReference&) const = default;
};

struct GameAdapter {
  std::uint32_t schema_version = 0;
  std::string slug;
  std::string name;
  std::string version;
  std::vector<Platform> platforms;
  std::vector<Marker> markers;
  std::optional<std::string> steam_app_id;
  std::optional<std::string> cover_url;
  std::vector<PluginMcpServer> mcp_servers;
  std::vector<InstallRoot> install_roots;
  std::vector<ModType> mod_types;
  std::vector<ArchiveRule> archive_rules;
  LoadOrder load_order;
  std::vector<AdapterPath> save_paths;
  std::vector<AdapterPath> log_paths;
  std::vector<std::string> uninstall_notes;
  std::vector<SourceReference> sources;
  std::optional<std::string> game_name;

  bool operator==(const GameAdapter&) const = default;
};

// The identity of a package's SKILL.md, taken from its front matter; written beside a manifest.
struct SkillIdentity {
  std::string name;
  std::string description;

  bool operator==(const SkillIdentity&) const = default;
};

// Reads one whole document (only blanks may follow). The Json error carries the reader's text and
// position, e.g. "unknown variant `Windows`, expected one of `windows`, `macos`, `linux` at line 1
// column 40".
Result<GameAdapter> read_game_adapter(std::string_view text);
// The compact text.
std::string game_adapter_to_text(const GameAdapter& adapter);
// The value form (objects with keys in byte order), for embedding in larger values.
nlohmann::json serialize_game_adapter(const GameAdapter& adapter);
// SHA-256 of exactly game_adapter_to_text's bytes, streamed without building the text.
std::array<std::uint8_t, 32> game_adapter_digest(const GameAdapter& adapter);

// "Windows", "Macos", "Linux": how messages name a platform.
std::string_view platform_display_name(Platform platform);

}  // namespace vlm::records

template <>
struct vlm::json::Enum<vlm::records::Platform> {
  static constexpr std::string_view names[] = {"windows", "macos", "linux"};
};
template <>
struct vlm::json::Enum<vlm::records::RootKind> {
  static constexpr std::string_view names[] = {"game", "registered_user"};
};
template <>
struct vlm::json::Enum<vlm::records::MarkerKind> {
  static constexpr std::string_view names[] = {"file", "directory"};
};
template <>
struct vlm::json::Enum<vlm::records::ArchiveLayout> {
  static constexpr std::string_view names[] = {"single_file", "mod_directory", "strip_prefix", "manual"};
};
template <>
struct vlm::json::Enum<vlm::records::LoadOrderKind> {
  static constexpr std::string_view names[] = {"none", "loader_dependencies", "bethesda_plugins", "redmod",
                                               "bg3_mod_settings"};
};

template <>
struct vlm::json::Record<vlm::records::InstallRoot> {
  using T = vlm::records::InstallRoot;
  static constexpr std::string_view name = "InstallRoot";
  static constexpr auto fields = std::tuple{field("id", &T::id),
                                            field("kind", &T::kind),
                                            field("relativePath", &T::relative_path),
                                            field("platforms", &T::platforms),
                                            field("discoveryHints", &T::discovery_hints),
                                            field("notes", &T::notes)};
};

template <>
struct vlm::json::Record<vlm::records::Marker> {
  using T = vlm::records::Marker;
  static constexpr std::string_view name = "Marker";
  static constexpr auto fields = std::tuple{field("path", &T::path), field("kind", &T::kind),
                                            field("required", &T::required), field("platforms", &T::platforms)};
};

template <>
struct vlm::json::Record<vlm::records::ModType> {
  using T = vlm::records::ModType;
  static constexpr std::string_view name = "ModType";
  static constexpr auto fields = std::tuple{field("id", &T::id), field("name", &T::name), field("root", &T::root),
                                            field("extensions", &T::extensions), field("notes", &T::notes)};
};

template <>
struct vlm::json::Record<vlm::records::ArchiveRule> {
  using T = vlm::records::ArchiveRule;
  static constexpr std::string_view name = "ArchiveRule";
  static constexpr auto fields = std::tuple{field("modType", &T::mod_type), field("layout", &T::layout),
                                            field("sourcePrefix", &T::source_prefix),
                                            field("requiredFiles", &T::required_files), field("notes", &T::notes)};
};

template <>
struct vlm::json::Record<vlm::records::AdapterPath> {
  using T = vlm::records::AdapterPath;
  static constexpr std::string_view name = "AdapterPath";
  static constexpr auto fields = std::tuple{field("root", &T::root), field("path", &T::path),
                                            field("platforms", &T::platforms)};
};

template <>
struct vlm::json::Record<vlm::records::LoadOrder> {
  using T = vlm::records::LoadOrder;
  static constexpr std::string_view name = "LoadOrder";
  static constexpr auto fields = std::tuple{field("kind", &T::kind), field("paths", &T::paths), field("notes", &T::notes)};
};

template <>
struct vlm::json::Record<vlm::records::SourceReference> {
  using T = vlm::records::SourceReference;
  static constexpr std::string_view name = "SourceReference";
  static constexpr auto fields = std::tuple{field("title", &T::title), field("url", &T::url),
                                            field("checkedAt", &T::checked_at)};
};

template <>
struct vlm::json::Record<vlm::records::GameAdapter> {
  using T = vlm::records::GameAdapter;
  static constexpr std::string_view name = "GameAdapter";
  // gameName is defaulted so that the array form may end after its 17th value.
  static constexpr auto fields = std::tuple{field("schemaVersion", &T::schema_version),
                                            field("slug", &T::slug),
                                            field("name", &T::name),
                                            field("version", &T::version),
                                            field("platforms", &T::platforms),
                                            field("markers", &T::markers),
                                            field("steamAppId", &T::steam_app_id),
                                            field("coverUrl", &T::cover_url).omit_if_none(),
                                            field("mcpServers", &T::mcp_servers).default_if_absent().omit_if_empty(),
                                            field("installRoots", &T::install_roots),
                                            field("modTypes", &T::mod_types),
                                            field("archiveRules", &T::archive_rules),
                                            field("loadOrder", &T::load_order),
                                            field("savePaths", &T::save_paths),
                                            field("logPaths", &T::log_paths),
                                            field("uninstallNotes", &T::uninstall_notes),
                                            field("sources", &T::sources),
                                            field("gameName", &T::game_name).default_if_absent().omit_if_none()};
};

template <>
struct vlm::json::Record<vlm::records::SkillIdentity> {
  using T = vlm::records::SkillIdentity;
  static constexpr std::string_view name = "SkillIdentity";
  static constexpr auto fields = std::tuple{field("name", &T::name), field("description", &T::description)};
};
