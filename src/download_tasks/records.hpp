// The stored and sent forms of the download records, described once for the strict JSON layer.
// Private to the module's .cpp files and its tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "download_tasks/classification.hpp"
#include "json/describe.hpp"

namespace vlm::download_tasks::wire {

// A `DownloadArtifact` with its path as text.
struct Artifact {
  std::string id;
  std::string path;
  std::string filename;
  std::uint64_t size = 0;
  std::string sha256;
  std::string sha512;
  bool integrity_verified = false;
  bool requires_review = true;
  bool auto_install_allowed = false;
  std::vector<std::string> warnings;

  bool operator==(const Artifact&) const = default;
};

// The artifact_json column: the artifact's keys at the top level, then the optional keys.
struct Receipt : Artifact {
  std::optional<std::string> project_page;
  std::optional<std::string> transport_path;
  std::optional<NativeDownloadIntent> native_library_intent;
};

// A finished download: the artifact's keys with the library's classification after them.
struct FinishedDownload : Artifact {
  std::string artifact_id;
  std::optional<std::string> game_id;
  std::string game_name;
  std::optional<std::string> project_page;
  std::optional<std::string> author_hint;
};

struct ListItem {
  Artifact artifact;
  std::string source_id;
  std::string project_id;
  std::string version_id;
  std::string name;
  std::string version;
  std::string created_at;
  std::optional<std::string> project_page;
};

}  // namespace vlm::download_tasks::wire

#define VLM_ARTIFACT_FIELDS(T)                                                                                \
  field("id", &T::id), field("path", &T::path), field("filename", &T::filename), field("size", &T::size),    \
      field("sha256", &T::sha256), field("sha512", &T::sha512),                                              \
      field("integrity_verified", &T::integrity_verified), field("requires_review", &T::requires_review),    \
      field("auto_install_allowed", &T::auto_install_allowed), field("warnings", &T::warnings)

template <>
struct vlm::json::Record<vlm::download_tasks::ClassificationInput> {
  using T = vlm::download_tasks::ClassificationInput;
  static constexpr std::string_view name = "ClassificationInput";
  static constexpr auto fields = std::tuple{field("gameId", &T::game_id), field("gameName", &T::game_name),
                                            field("author", &T::author), field("projectPage", &T::project_page)};
};

template <>
struct vlm::json::Record<vlm::download_tasks::NativeDownloadIntent> {
  using T = vlm::download_tasks::NativeDownloadIntent;
  static constexpr std::string_view name = "NativeDownloadIntent";
  static constexpr auto fields = std::tuple{field("game_name", &T::game_name), field("game_id", &T::game_id),
                                            field("project_page", &T::project_page),
                                            field("author_hint", &T::author_hint)};
  static constexpr UnknownKeys unknown = UnknownKeys::Skip;
};

template <>
struct vlm::json::Record<vlm::download_tasks::wire::Artifact> {
  using T = vlm::download_tasks::wire::Artifact;
  static constexpr std::string_view name = "DownloadArtifact";
  static constexpr auto fields = std::tuple{VLM_ARTIFACT_FIELDS(T)};
  static constexpr UnknownKeys unknown = UnknownKeys::Skip;
};

template <>
struct vlm::json::Record<vlm::download_tasks::wire::Receipt> {
  using T = vlm::download_tasks::wire::Receipt;
  static constexpr std::string_view name = "DownloadReceipt";
  static constexpr auto fields =
      std::tuple{VLM_ARTIFACT_FIELDS(T), field("project_page", &T::project_page).omit_if_none(),
                 field("transport_path", &T::transport_path).omit_if_none(),
                 field("native_library_intent", &T::native_library_intent).omit_if_none()};
  static constexpr UnknownKeys unknown = UnknownKeys::Skip;
};

template <>
struct vlm::json::Record<vlm::download_tasks::wire::FinishedDownload> {
  using T = vlm::download_tasks::wire::FinishedDownload;
  static constexpr std::string_view name = "FinishedDownload";
  static constexpr auto fields =
      std::tuple{VLM_ARTIFACT_FIELDS(T),          field("artifactId", &T::artifact_id),
                 field("gameId", &T::game_id),    field("gameName", &T::game_name),
                 field("projectPage", &T::project_page), field("authorHint", &T::author_hint)};
};

template <>
struct vlm::json::Record<vlm::download_tasks::wire::ListItem> {
  using T = vlm::download_tasks::wire::ListItem;
  static constexpr std::string_view name = "DownloadListItem";
  static constexpr auto fields =
      std::tuple{field("artifact", &T::artifact), field("sourceId", &T::source_id),
                 field("projectId", &T::project_id), field("versionId", &T::version_id), field("name", &T::name),
                 field("version", &T::version),     field("createdAt", &T::created_at),
                 field("projectPage", &T::project_page)};
};

#undef VLM_ARTIFACT_FIELDS
