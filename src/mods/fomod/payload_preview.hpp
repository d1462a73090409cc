// The FOMOD preview of an archive on disk, shared by the front-end command and the agent's tool:
// the archive must be a regular file in the data root's "downloads" or "staging", it is extracted
// with verification into a fresh folder under "staging/fomod-previews", its configuration is read
// from there, and the folder is removed again when the preview ends, whatever the outcome.
// Touches the disk; takes the archive lock while extracting; blocking.
#pragma once

#include <stop_token>
#include <string_view>

#include "core/error/app_error.hpp"
#include "mods/fomod/preview.hpp"
#include "storage/location/managed_roots.hpp"

namespace vlm::fomod {

inline constexpr std::string_view kPreviewFolderName = "fomod-previews";
inline constexpr std::string_view kNotRegularFileText = "FOMOD 预览载荷必须是普通文件";
inline constexpr std::string_view kCleanupFailedLog = "could not clean owned staging";

Result<FomodPreview> preview_fomod_payload(const storage_location::ManagedRoots& roots, std::string_view archive_path,
                                           std::stop_token cancel);

}  // namespace vlm::fomod
