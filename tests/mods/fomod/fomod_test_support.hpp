// Shared helpers of the FOMOD tests: the file list of a folder as an archive would list it, and a
// ZIP of a folder's contents made by the real 7-Zip.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace vlm::fomod::testing {

// Every regular file below `folder`, as "/"-separated relative paths in byte order.
std::vector<std::string> relative_files(const std::filesystem::path& folder);

// Packs the contents of `folder` (not the folder itself) into the ZIP `output` with 7zz.
void zip_folder_contents(const std::filesystem::path& folder, const std::filesystem::path& output);

}  // namespace vlm::fomod::testing
