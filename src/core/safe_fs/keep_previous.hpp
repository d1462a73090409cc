// Small metadata files (trash manifests and the like) replaced so that the old copy survives: the
// new content is written and flushed under a fresh name, the old file moved aside under another
// fresh name, and the new one moved into place; no step overwrites an existing name. Works
// relative to an open directory. Touches the disk; blocking; holds no lock.
#pragma once

#include <string_view>

#include "core/error/app_error.hpp"
#include "core/safe_fs/directory_handle.hpp"

namespace vlm::safe_fs {

inline constexpr std::string_view kNewMetadataPrefix = ".metadata_";
inline constexpr std::string_view kPreviousMetadataPrefix = ".previous_";

// Writes `content` to `name` inside `dir`, keeping an existing file under ".previous_" and a random
// UUID. A failing step ends with its Io error; a copy moved aside stays as the previous version.
// The file and the folder are flushed before it returns.
Status replace_file_keeping_previous(const DirectoryHandle& dir, std::string_view name, std::string_view content);

}  // namespace vlm::safe_fs
