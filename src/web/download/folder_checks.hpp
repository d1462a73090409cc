// Checks that the folder a download writes into is still a real directory directly inside the
// downloads folder, and that a cache file or fragment is still a plain file of the expected
// length. Attribute queries never follow links. Touches the disk (lstat, realpath).
#pragma once

#include <cstdint>
#include <filesystem>

#include <sys/stat.h>

#include "core/error/app_error.hpp"

namespace vlm::download {

Status check_download_folder(const std::filesystem::path& downloads_dir, const std::filesystem::path& folder);
Result<struct stat> stat_cache_file(const std::filesystem::path& path);
Status check_fragment_length(const std::filesystem::path& path, std::uint64_t handle_length);

}  // namespace vlm::download
