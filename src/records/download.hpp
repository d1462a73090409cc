// Records of downloads: the saved download (`DownloadArtifact`) and its stored form with origin and
// library intent (`CatalogArtifact`, artifact_json of download_artifacts), the download tools'
// arguments and results, the digests a source publishes (`FileHashes`), and the sidecar that lets
// a partial download resume (`PartialMeta`). Pure; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/error/app_error.hpp"
#include "core/json/describe.hpp"

namespace vlm::records {

// A positive 64-bit id on the maker platform; 0 is refused.
struct PlatformId {
  std::uint64_t value = 1;

  bool operator==(const PlatformId&) const = default;
};

// A verified download in the download area or the mod library. Every key required.
struct DownloadArtifact {
  std::string id;
  std::string path;
  std::string filename;
  std::uint64_t size = 0;
  std::string sha256;
  std::string sha512;
  bool integrity_verified = false;
  bool requires_review = false;
  bool auto_install_allowed = false;
  std::vector<std::string> warnings;

  bool operator==(const DownloadArtifact&) const = default;
};

// Where a download is meant to go in the mod library. Undeclared keys are skipped.
struct NativeDownloadIntent {
  std::string game_name;
  std::optional<std::string> game_id;
  std::optional<std::string> project_page;
  std::optional<std::string> author_hint;

  bool operator==(const NativeDownloadIntent&) const = default;
};

// The stored artifact: its own keys at the top level, then three of its own, each left out when
// none. Keys neither part declares are dropped.
struct CatalogArtifact {
  DownloadArtifact artifact;
  std::optional<std::string> project_page;
  // The path in the download area before the artifact was archived into the library; none until
  // then, and an archived artifact is never archived elsewhere again.
  std::optional<std::string> transport_path;
  std::optional<NativeDownloadIntent> native_library_intent;

  bool operator==(const CatalogArtifact&) const = default;
};

// The maker platform's reference to one file attached to a published work (not the chat
// attachment).
struct WorkAttachment {
  PlatformId work_id;
  PlatformId file_id;

  bool operator==(const WorkAttachment&) const = default;
};

// The download hints the model may give with any download tool. Undeclared keys are skipped; the
// hints that are none are left out when written.
struct ClassificationInput {
  std::optional<std::string> game_id;
  std::optional<std::string> game_name;
  std::optional<std::string> author;
  std::optional<std::string> project_page;

  bool operator==(const ClassificationInput&) const = default;
};

// Keys beyond the declared ones, kept in key order with their values as received.
using OtherArguments = std::map<std::string, json::RawJson>;

// Arguments of the maker platform's attachment download. The canonical text writes the ids, the
// hints that are present and then every other key; the tool accepts only arguments without other
// keys (and whose hints pass the classification checks).
struct PlatformDownloadArgs {
  WorkAttachment attachment;
  ClassificationInput hints;
  OtherArguments other;

  bool operator==(const PlatformDownloadArgs&) const = default;
};

// Names the resolution that download_mod downloads.
struct AgentResolutionId {
  std::string resolution_id;

  bool operator==(const AgentResolutionId&) const = default;
};

// Arguments of download_mod, made like PlatformDownloadArgs.
struct ResolutionDownloadArgs {
  AgentResolutionId resolution;
  ClassificationInput hints;
  OtherArguments other;

  bool operator==(const ResolutionDownloadArgs&) const = default;
};

// Each digest a source may publish for a file; none written as null.
struct FileHashes {
  std::optional<std::string> sha256;
  std::optional<std::string> sha512;
  std::optional<std::string> sha1;
  std::optional<std::string> md5;

  bool operator==(const FileHashes&) const = default;
};

// The download a resolution describes. Written only.
struct ResolvedDownload {
  std::string resolution_id;  // hyphenated lower-case UUID
  std::string source_id;
  std::string project_id;
  std::string version_id;
  std::string name;
  std::string version;
  std::string filename;
  std::optional<std::uint64_t> size;
  FileHashes hashes;
  std::optional<std::string> homepage_url;
  std::vector<std::string> warnings;

  bool operator==(const ResolvedDownload&) const = default;
};

// What a download tool returns once the archive is saved. Written only.
struct DownloadToolResult {
  DownloadArtifact artifact;
  std::string artifact_id;
  std::optional<std::string> game_id;
  std::string game_name;
  std::optional<std::string> project_page;
  std::optional<std::string> author_hint;

  bool operator==(const DownloadToolResult&) const = default;
};

// Arguments of retry_mod_library_download. Canonical text: the games only when present.
struct RetryArgs {
  std::string artifact_id;
  std::optional<std::string> game_id;
  std::optional<std::string> game_name;

  bool operator==(const RetryArgs&) const = default;
};

// Arguments of file_received_mod. Canonical text: the optional keys only when present.
struct Args {
  std::optional<std::string> game_id;
  std::optional<std::string> game_name;
  std::string filename;
  std::optional<std::string> mod_name;
  std::optional<std::string> project_page;

  bool operator==(const Args&) const = default;
};

// The sidecar beside a partial download's data.
struct PartialMeta {
  std::string id;
  std::string fingerprint;  // of the source file; a resume must match it
  std::string etag;         // sent back to the server when the download resumes
  std::optional<std::uint64_t> total;

  bool operator==(const PartialMeta&) const = default;
};

// A sidecar longer than this is passed over unread, whatever it holds.
inline constexpr std::size_t kMaxPartialMetaBytes = 4096;

Result<CatalogArtifact> read_catalog_artifact(std::string_view artifact_json);
std::string write_catalog_artifact(const CatalogArtifact& artifact);

// The sidecar's text, or none when it is longer than kMaxPartialMetaBytes or does not read.
std::optional<PartialMeta> read_partial_meta(std::string_view sidecar_text);

// What an argument hook writes back when the arguments do not read or are refused.
inline constexpr std::string_view kRefusedArguments = "{}";

}  // namespace vlm::records

template <>
struct vlm::json::Converted<vlm::records::PlatformId> {
  using Repr = std::uint64_t;
  static std::expected<vlm::records::PlatformId, std::string> from(Repr value);
  static Repr to(const vlm::records::PlatformId& id) { return id.value; }
};

template <>
struct vlm::json::Record<vlm::records::DownloadArtifact> {
  using T = vlm::records::DownloadArtifact;
  static constexpr std::string_view name = "DownloadArtifact";
  static constexpr auto fields = std::tuple{field("id", &T::id),
                                            field("path", &T::path),
                                            field("filename", &T::filename),
                                            field("size", &T::size),
                                            field("sha256", &T::sha256),
                                            field("sha512", &T::sha512),
                                            field("integrity_verified", &T::integrity_verified),
                                            field("requires_review", &T::requires_review),
                                            field("auto_install_allowed", &T::auto_install_allowed),
                                            field("warnings", &T::warnings)};
};

template <>
struct vlm::json::Record<vlm::records::NativeDownloadIntent> {
  using T = vlm::records::NativeDownloadIntent;
  static constexpr std::string_view name = "NativeDownloadIntent";
  static constexpr auto fields = std::tuple{field("game_name", &T::game_name), field("game_id", &T::game_id),
                                            field("project_page", &T::project_page), field("author_hint", &T::author_hint)};
  static constexpr UnknownKeys unknown = UnknownKeys::Skip;
};

template <>
struct vlm::json::Record<vlm::records::CatalogArtifact> {
  using T = vlm::records::CatalogArtifact;
  static constexpr std::string_view name = "CatalogArtifact";
  static constexpr auto fields = std::tuple{field("artifact", &T::artifact).flatten(),
                                            field("project_page", &T::project_page).omit_if_none(),
                                            field("transport_path", &T::transport_path).omit_if_none(),
                                            field("native_library_intent", &T::native_library_intent).omit_if_none()};
};

template <>
struct vlm::json::Record<vlm::records::WorkAttachment> {
  using T = vlm::records::WorkAttachment;
  static constexpr std::string_view name = "Attachment";
  static constexpr auto fields = std::tuple{field("work_id", &T::work_id), field("file_id", &T::file_id)};
};

template <>
struct vlm::json::Record<vlm::records::ClassificationInput> {
  using T = vlm::records::ClassificationInput;
  static constexpr std::string_view name = "ClassificationInput";
  static constexpr auto fields = std::tuple{
      field("gameId", &T::game_id).omit_if_none(), field("gameName", &T::game_name).omit_if_none(),
      field("author", &T::author).omit_if_none(), field("projectPage", &T::project_page).omit_if_none()};
  static constexpr UnknownKeys unknown = UnknownKeys::Skip;
};

template <>
struct vlm::json::Record<vlm::records::PlatformDownloadArgs> {
  using T = vlm::records::PlatformDownloadArgs;
  static constexpr std::string_view name = "PlatformDownloadArgs";
  static constexpr auto fields = std::tuple{field("attachment", &T::attachment).flatten(),
                                            field("hints", &T::hints).flatten(), field("other", &T::other).flatten()};
};

template <>
struct vlm::json::Record<vlm::records::AgentResolutionId> {
  using T = vlm::records::AgentResolutionId;
  static constexpr std::string_view name = "AgentResolutionId";
  static constexpr auto fields = std::tuple{field("resolution_id", &T::resolution_id)};
};

template <>
struct vlm::json::Record<vlm::records::ResolutionDownloadArgs> {
  using T = vlm::records::ResolutionDownloadArgs;
  static constexpr std::string_view name = "ResolutionDownloadArgs";
  static constexpr auto fields = std::tuple{field("resolution", &T::resolution).flatten(),
                                            field("hints", &T::hints).flatten(), field("other", &T::other).flatten()};
};

template <>
struct vlm::json::Record<vlm::records::FileHashes> {
  using T = vlm::records::FileHashes;
  static constexpr std::string_view name = "FileHashes";
  static constexpr auto fields = std::tuple{field("sha256", &T::sha256), field("sha512", &T::sha512),
                                            field("sha1", &T::sha1), field("md5", &T::md5)};
};

template <>
struct vlm::json::Record<vlm::records::ResolvedDownload> {
  using T = vlm::records::ResolvedDownload;
  static constexpr std::string_view name = "ResolvedDownload";
  static constexpr auto fields = std::tuple{
      field("resolution_id", &T::resolution_id), field("source_id", &T::source_id), field("project_id", &T::project_id),
      field("version_id", &T::version_id),       field("name", &T::name),           field("version", &T::version),
      field("filename", &T::filename),           field("size", &T::size),           field("hashes", &T::hashes),
      field("homepage_url", &T::homepage_url),   field("warnings", &T::warnings)};
};

template <>
struct vlm::json::Record<vlm::records::DownloadToolResult> {
  using T = vlm::records::DownloadToolResult;
  static constexpr std::string_view name = "DownloadToolResult";
  static constexpr auto fields = std::tuple{field("artifact", &T::artifact).flatten(),
                                            field("artifactId", &T::artifact_id),
                                            field("gameId", &T::game_id),
                                            field("gameName", &T::game_name),
                                            field("projectPage", &T::project_page),
                                            field("authorHint", &T::author_hint)};
};

template <>
struct vlm::json::Record<vlm::records::RetryArgs> {
  using T = vlm::records::RetryArgs;
  static constexpr std::string_view name = "RetryArgs";
  static constexpr auto fields = std::tuple{field("artifactId", &T::artifact_id),
                                            field("gameId", &T::game_id).omit_if_none(),
                                            field("gameName", &T::game_name).omit_if_none()};
};

template <>
struct vlm::json::Record<vlm::records::Args> {
  using T = vlm::records::Args;
  static constexpr std::string_view name = "Args";
  static constexpr auto fields = std::tuple{field("gameId", &T::game_id).omit_if_none(),
                                            field("gameName", &T::game_name).omit_if_none(), field("filename", &T::filename),
                                            field("modName", &T::mod_name).omit_if_none(),
                                            field("projectPage", &T::project_page).omit_if_none()};
};

template <>
struct vlm::json::Record<vlm::records::PartialMeta> {
  using T = vlm::records::PartialMeta;
  static constexpr std::string_view name = "PartialMeta";
  static constexpr auto fields = std::tuple{field("id", &T::id), field("fingerprint", &T::fingerprint),
                                            field("etag", &T::etag), field("total", &T::total)};
};
