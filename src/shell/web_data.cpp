#include "shell/web_data.hpp"

#include <system_error>

#include "storage/credentials/plain_files.hpp"
#include "storage/location/storage_location.hpp"

namespace vlm::shell {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kWebDataDirName = "webview";

}  // namespace

WebDataFolders web_data_folders(const fs::path& app_data_dir, const fs::path& cache_home, std::string_view identifier) {
  // In the private folder, which a move of the data root leaves behind: the web view reads it from
  // here whatever the data root is.
  return {app_data_dir / storage_location::kPrivateDirName / kWebDataDirName, cache_home / identifier / kWebDataDirName};
}

Status adopt_legacy_web_data(const fs::path& legacy, const fs::path& target) {
  std::error_code ec;
  if (fs::symlink_status(legacy, ec).type() != fs::file_type::directory) return {};
  if (fs::symlink_status(target, ec).type() != fs::file_type::not_found) {
    return std::unexpected(AppError::io(legacy.string() + " -> " + target.string() +
                                        ": the target exists, the earlier data is not merged into it"));
  }
  fs::create_directories(target.parent_path(), ec);
  if (ec) return std::unexpected(AppError::io(target.parent_path().string() + ": " + ec.message()));
  fs::rename(legacy, target, ec);
  if (ec) return std::unexpected(AppError::io(legacy.string() + " -> " + target.string() + ": " + ec.message()));
  return {};
}

Result<PreparedWebData> prepare_web_data(const fs::path& app_data_dir, const fs::path& cache_home,
                                         std::string_view identifier, const fs::path& legacy_data,
                                         const fs::path& legacy_cache) {
  auto private_dir = credentials::ensure_private_folder(app_data_dir);
  if (!private_dir) return fail(std::move(private_dir.error()));
  PreparedWebData prepared{web_data_folders(private_dir->parent_path(), cache_home, identifier), {}};
  // The folders above the cache folder are the user's cache, which may lie behind a link; the
  // cache folder itself is checked as the data folder is.
  auto cache_parent = credentials::make_canonical_folder(prepared.folders.cache.parent_path());
  if (!cache_parent) return fail(std::move(cache_parent.error()));
  prepared.folders.cache = *cache_parent / kWebDataDirName;

  for (const auto& [legacy, target] :
       {std::pair{legacy_data, prepared.folders.data}, std::pair{legacy_cache, prepared.folders.cache}}) {
    if (auto moved = adopt_legacy_web_data(legacy, target); !moved) {
      prepared.left_behind.push_back(moved.error().display());
    }
  }
  for (const fs::path& folder : {prepared.folders.data, prepared.folders.cache}) {
    if (auto ok = credentials::ensure_plain_directory(folder); !ok) return fail(std::move(ok.error()));
  }
  return prepared;
}

}  // namespace vlm::shell
