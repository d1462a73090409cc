/*
 * Reads and writes install records through the JSON layer and rewrites their paths to plain form
 * before they are returned. The readers of whole records pass errors on, while
 * metadata_download_origin turns them into an empty result. Path rewriting goes through
 * make_plain, which edits a string in place.
 */
#include "records/install.hpp"

#include <nlohmann/json.hpp>

#include "core/json/record.hpp"
#include "core/paths/paths.hpp"

namespace vlm::records {
namespace {

constexpr std::string_view kArtifactPathKey = "artifactPath";

// Replaces the text only when its plain form differs, so an unchanged path keeps its bytes.
void make_plain(std::string& path) {
  std::string plain = paths::validate_windows_path_text(std::string_view(path));
  if (plain != path) path = std::move(plain);
}

}  // namespace

Result<InstallBinding> read_install_binding(std::string_view metadata_text) {
  return json::read_record<InstallBinding>(metadata_text);
}

nlohmann::json install_binding_value(const InstallBinding& binding) { return json::to_value(binding); }

Result<std::vector<InstalledFile>> read_installed_files(std::string_view files_json) {
  return json::read_record<std::vector<InstalledFile>>(files_json);
}

std::string write_installed_files(const std::vector<InstalledFile>& files) { return json::write(files); }

void present_install_paths(std::string& install_root, std::vector<InstalledFile>& files, nlohmann::json& metadata) {
  make_plain(install_root);
  for (InstalledFile& file : files) make_plain(file.path);
  // The root and file paths are already plain by now, so metadata of another shape only skips the
  // artifact path.
  if (!metadata.is_object()) return;
  const auto artifact = metadata.find(kArtifactPathKey);
  if (artifact == metadata.end() || !artifact->is_string()) return;
  // get_ref yields the string inside the JSON value, so the edit lands in the caller's metadata; a
  // copy would lose it.
  make_plain(artifact->get_ref<std::string&>());
}

// Takes the artifact by value, so a caller passing an lvalue keeps its own path unchanged.
DownloadArtifact present_artifact_path(DownloadArtifact artifact) {
  make_plain(artifact.path);
  return artifact;
}

Result<DownloadOrigin> read_download_origin(const nlohmann::json& value) {
  return json::record_from_value<DownloadOrigin>(value);
}

std::optional<DownloadOrigin> metadata_download_origin(const nlohmann::json& metadata) {
  if (!metadata.is_object()) return std::nullopt;
  const auto member = metadata.find("downloadOrigin");
  if (member == metadata.end()) return std::nullopt;
  auto origin = read_download_origin(*member);
  // The read error is dropped here, so a caller cannot tell a faulty origin from an absent one.
  if (!origin) return std::nullopt;
  return std::move(*origin);
}

AppError install_space_error() { return AppError::invalid("安装空间预算溢出"); }

// All four parameters share one type, so swapped arguments still compile; the order is that of the
// struct's fields.
ExactDownloadRef new_exact_download_ref(std::string_view artifact_id, std::string_view source_id,
                                        std::string_view project_id, std::string_view version_id) {
  return ExactDownloadRef{std::string(artifact_id), std::string(source_id), std::string(project_id),
                          std::string(version_id)};
}

}  // namespace vlm::records
