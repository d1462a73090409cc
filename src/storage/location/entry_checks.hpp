// Two identity checks on entries the data-root move relies on. Touch the disk (safe opens).
#pragma once

#include <filesystem>

#include "core/error/app_error.hpp"
#include "core/platform/file_identity.hpp"

namespace vlm::storage_location {

inline constexpr std::string_view kEntryUnidentifiedText = "目录缺失或无法识别";

// Succeeds when `path` names a plain regular file: opened without following links, one name,
// and still the file at that path. The errors of the safe file layer are returned unchanged.
Status check_plain_regular_file(const std::filesystem::path& path);

// The identity of the plain entry at `path`; Invalid "目录缺失或无法识别" when there is none.
Result<platform::FileIdentity> require_entry_identity(const std::filesystem::path& path);

}  // namespace vlm::storage_location
