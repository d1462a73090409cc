// Packing one folder into a new ZIP or 7z archive with 7-Zip. The folder is walked and measured
// against a compression budget first, the output's volume must have room, 7-Zip writes into a
// private folder beside the output, and only a non-empty archive is moved to the output path,
// never replacing anything.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <stop_token>
#include <string_view>

#include "core/error/app_error.hpp"
#include "core/platform/file_identity.hpp"

namespace vlm::archive {

inline constexpr std::uint64_t kCompressMaxEntries = 99'999;
inline constexpr std::uint64_t kCompressMetadataBudget = 67'108'864;

// `cancel` stops 7-Zip (its whole process group); so does the time limit of seven_zip_time_limit
// for the folder's size.
Status compress_with_7zip(const std::filesystem::path& source, const std::filesystem::path& output, std::string_view format,
                          std::stop_token cancel = {});

Result<std::uint64_t> check_compress_budget(const std::filesystem::path& source, std::string_view name);
Result<std::filesystem::path> absolute_normalized_path(const std::filesystem::path& path);
Result<std::string> compress_path_name(const std::filesystem::path& path, std::string_view label);
Result<platform::FileIdentity> require_plain_directory(const std::filesystem::path& path);

}  // namespace vlm::archive
