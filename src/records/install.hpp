// Records of installing mods: the binding of a planned library install to the entry, archive and
// adapter choices it was planned with (`InstallBinding`, inside metadata_json of installs), the
// files an install placed (`InstalledFile`, the list in files_json), the agent's install match
// report, the archive listing, the exact reference of a saved download, and the presentable
// (plain) form of the paths an install record returns. Pure; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error/app_error.hpp"
#include "core/json/describe.hpp"
#include "records/adapter.hpp"
#include "records/download.hpp"
#include "records/file_plan.hpp"

namespace vlm::records {

enum class LibrarySourceKind : std::uint8_t { SingleFile, Archive };

// Read from the whole metadata object, whose other keys (the planner's) are skipped; written with
// all seven keys, null for none.
struct InstallBinding {
  std::string library_entry_id;
  std::string artifact_sha256;
  LibrarySourceKind source_kind = LibrarySourceKind::Archive;
  std::string mod_type;
  std::optional<std::string> adapter_slug;
  std::optional<std::string> adapter_version;
  std::optional<std::string> root_id;

  bool operator==(const InstallBinding&) const = default;
};

// One file an install placed. Undeclared keys are skipped; "before" is written as null when none.
struct InstalledFile {
  std::string path;
  std::string sha256;
  std::uint64_t size = 0;
  std::optional<Fingerprint> before;  // the path's state before the install

  bool operator==(const InstalledFile&) const = default;
};

struct InstallMatchCandidate {
  std::string mod_type;
  std::string root_id;
  ArchiveLayout layout = ArchiveLayout::SingleFile;
  // "matched", "requiresFolderName", "ambiguous", "rootUnavailable" or "requiresUser".
  std::string status;

  bool operator==(const InstallMatchCandidate&) const = default;
};

struct ReadmeExcerpt {
  std::string path;
  std::string text;
  bool truncated = false;

  bool operator==(const ReadmeExcerpt&) const = default;
};

// The result of the agent's match_mod_install. Written only; every key always, null for none.
struct InstallMatchReport {
  std::string game_id;
  std::string artifact_id;
  std::string filename;
  std::string artifact_sha256;
  std::optional<std::string> active_install_id;
  std::optional<std::string> adapter_slug;
  std::vector<InstallMatchCandidate> candidates;
  std::optional<std::string> archive_format;
  std::vector<std::string> archive_entries;
  std::uint64_t archive_file_count = 0;
  bool archive_entries_truncated = false;
  std::optional<ReadmeExcerpt> readme;
  std::optional<std::string> fomod_status;
  std::optional<json::RawJson> fomod;  // the FOMOD preview as its own module writes it
  std::vector<std::string> warnings;

  bool operator==(const InstallMatchReport&) const = default;
};

struct ArchiveEntry {
  std::string path;
  bool is_dir = false;
  std::uint64_t size = 0;
  std::uint64_t compressed_size = 0;

  bool operator==(const ArchiveEntry&) const = default;
};

// What the archive preview shows of an archive. Written only; snake_case keys.
struct ArchiveListing {
  std::string format;
  std::vector<ArchiveEntry> entries;
  std::uint64_t total_size = 0;
  std::optional<std::string> stripped_root;  // a top folder removed from the entry paths

  bool operator==(const ArchiveListing&) const = default;
};

// The exact reference of a download saved from a mod source.
struct ExactDownloadRef {
  std::string artifact_id;
  std::string source_id;
  std::string project_id;
  std::string version_id;

  bool operator==(const ExactDownloadRef&) const = default;
};

// Where a downloaded payload came from: the member "downloadOrigin" of an install's metadata.
// Undeclared keys are skipped; also read from an array of its four texts.
using DownloadOrigin = ExactDownloadRef;

// One install as the listings return it (a row without its install root does not read);
// `metadata` is the stored metadata value unchanged, `downloadOrigin` its member when that reads.
struct InstallSummary {
  std::vector<std::string> tag_ids;
  std::string id;
  std::string game_id;
  std::string name;
  std::optional<std::string> version;
  std::string source;
  std::optional<DownloadOrigin> download_origin;
  std::string status;
  std::string install_root;
  std::vector<InstalledFile> files;
  json::RawJson metadata;
  std::string installed_at;

  bool operator==(const InstallSummary&) const = default;
};

// Reads the binding from the text of an install's metadata_json. Json error.
Result<InstallBinding> read_install_binding(std::string_view metadata_text);
// The binding's seven keys as a value object, into which the planner adds its own keys.
nlohmann::json install_binding_value(const InstallBinding& binding);

// The files_json column: a JSON array of InstalledFile; one bad element fails the whole list.
Result<std::vector<InstalledFile>> read_installed_files(std::string_view files_json);
std::string write_installed_files(const std::vector<InstalledFile>& files);

// The paths an install record returns to the front end and the agent, in plain form (a verbatim
// prefix dropped where every component can be written without it). `metadata`'s "artifactPath" is
// changed only when it holds a string. Never fails.
void present_install_paths(std::string& install_root, std::vector<InstalledFile>& files, nlohmann::json& metadata);
// A saved download with its path in plain form.
DownloadArtifact present_artifact_path(DownloadArtifact artifact);

// Reads a download origin from a JSON value (object or array of four texts). Json error.
Result<DownloadOrigin> read_download_origin(const nlohmann::json& value);
// The origin that the metadata value names, or none when it is not an object, lacks the member,
// or the member does not read cleanly: a faulty origin never fails its install.
std::optional<DownloadOrigin> metadata_download_origin(const nlohmann::json& metadata);

// Invalid "安装空间预算溢出": the byte total of an install plan does not fit in 64 bits.
AppError install_space_error();

ExactDownloadRef new_exact_download_ref(std::string_view artifact_id, std::string_view source_id,
                                        std::string_view project_id, std::string_view version_id);

}  // namespace vlm::records

template <>
struct vlm::json::Enum<vlm::records::LibrarySourceKind> {
  static constexpr std::string_view names[] = {"singleFile", "archive"};
};

template <>
struct vlm::json::Record<vlm::records::InstallBinding> {
  using T = vlm::records::InstallBinding;
  static constexpr std::string_view name = "InstallBinding";
  static constexpr auto fields = std::tuple{field("libraryEntryId", &T::library_entry_id),
                                            field("artifactSha256", &T::artifact_sha256),
                                            field("sourceKind", &T::source_kind),
                                            field("modType", &T::mod_type),
                                            field("adapterSlug", &T::adapter_slug),
                                            field("adapterVersion", &T::adapter_version),
                                            field("rootId", &T::root_id)};
  static constexpr UnknownKeys unknown = UnknownKeys::Skip;
};

template <>
struct vlm::json::Record<vlm::records::InstalledFile> {
  using T = vlm::records::InstalledFile;
  static constexpr std::string_view name = "InstalledFile";
  static constexpr auto fields = std::tuple{field("path", &T::path), field("sha256", &T::sha256), field("size", &T::size),
                                            field("before", &T::before)};
  static constexpr UnknownKeys unknown = UnknownKeys::Skip;
};

template <>
struct vlm::json::Record<vlm::records::InstallMatchCandidate> {
  using T = vlm::records::InstallMatchCandidate;
  static constexpr std::string_view name = "InstallMatchCandidate";
  static constexpr auto fields = std::tuple{field("modType", &T::mod_type), field("rootId", &T::root_id),
                                            field("layout", &T::layout), field("status", &T::status)};
};

template <>
struct vlm::json::Record<vlm::records::ReadmeExcerpt> {
  using T = vlm::records::ReadmeExcerpt;
  static constexpr std::string_view name = "ReadmeExcerpt";
  static constexpr auto fields = std::tuple{field("path", &T::path), field("text", &T::text),
                                            field("truncated", &T::truncated)};
};

template <>
struct vlm::json::Record<vlm::records::InstallMatchReport> {
  using T = vlm::records::InstallMatchReport;
  static constexpr std::string_view name = "InstallMatchReport";
  static constexpr auto fields = std::tuple{field("gameId", &T::game_id),
                                            field("artifactId", &T::artifact_id),
                                            field("filename", &T::filename),
                                            field("artifactSha256", &T::artifact_sha256),
                                            field("activeInstallId", &T::active_install_id),
                                            field("adapterSlug", &T::adapter_slug),
                                            field("candidates", &T::candidates),
                                            field("archiveFormat", &T::archive_format),
                                            field("archiveEntries", &T::archive_entries),
                                            field("archiveFileCount", &T::archive_file_count),
                                            field("archiveEntriesTruncated", &T::archive_entries_truncated),
                                            field("readme", &T::readme),
                                            field("fomodStatus", &T::fomod_status),
                                            field("fomod", &T::fomod),
                                            field("warnings", &T::warnings)};
};

template <>
struct vlm::json::Record<vlm::records::ArchiveEntry> {
  using T = vlm::records::ArchiveEntry;
  static constexpr std::string_view name = "ArchiveEntry";
  static constexpr auto fields = std::tuple{field("path", &T::path), field("is_dir", &T::is_dir), field("size", &T::size),
                                            field("compressed_size", &T::compressed_size)};
};

template <>
struct vlm::json::Record<vlm::records::ArchiveListing> {
  using T = vlm::records::ArchiveListing;
  static constexpr std::string_view name = "ArchiveListing";
  static constexpr auto fields = std::tuple{field("format", &T::format), field("entries", &T::entries),
                                            field("total_size", &T::total_size), field("stripped_root", &T::stripped_root)};
};

template <>
struct vlm::json::Record<vlm::records::ExactDownloadRef> {
  using T = vlm::records::ExactDownloadRef;
  static constexpr std::string_view name = "DownloadOrigin";
  static constexpr auto fields = std::tuple{field("artifactId", &T::artifact_id), field("sourceId", &T::source_id),
                                            field("projectId", &T::project_id), field("versionId", &T::version_id)};
  static constexpr UnknownKeys unknown = UnknownKeys::Skip;
};

template <>
struct vlm::json::Record<vlm::records::InstallSummary> {
  using T = vlm::records::InstallSummary;
  static constexpr std::string_view name = "InstallSummary";
  static constexpr auto fields = std::tuple{field("tagIds", &T::tag_ids),
                                            field("id", &T::id),
                                            field("gameId", &T::game_id),
                                            field("name", &T::name),
                                            field("version", &T::version),
                                            field("source", &T::source),
                                            field("downloadOrigin", &T::download_origin),
                                            field("status", &T::status),
                                            field("installRoot", &T::install_root),
                                            field("files", &T::files),
                                            field("metadata", &T::metadata),
                                            field("installedAt", &T::installed_at)};
};
