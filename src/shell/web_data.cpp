#include "shell/web_data.hpp"

#include <system_error>

#include "storage/location/storage_location.hpp"

namespace vlm::shell {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kWebDataDirName = "webview";

}  // namespace

WebDataFolders web_data_folders(const fs::path& app_data_dir, const fs::path& cache_home, std::string_view identifier) {
  // In the private folder, which a move of the data root leaves behind: the web view reads it from
  // here whatever the data root is.
  return {app_data_dir / storage_location::kPrivateDirName / kWebDataDirName,
          cache_home / identifier / kWebDataDirName};
}

Status adopt_legacy_web_data(const fs::path& legacy, const fs::path& target) {
  std::error_code ec;
  if (fs::symlink_status(legacy, ec).type() != fs::file_type::directory) return {};
  if (fs::symlink_status(target, ec).type() != fs::file_type::not_found) return {};
  fs::create_directories(target.parent_path(), ec);
  if (ec) return std::unexpected(AppError::io(target.parent_path().string() + ": " + ec.message()));
  fs::rename(legacy, target, ec);
  if (ec) return std::unexpected(AppError::io(legacy.string() + " -> " + target.string() + ": " + ec.message()));
  return {};
}

}  // namespace vlm::shell
