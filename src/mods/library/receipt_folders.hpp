// The folders in "downloads" from which the library takes archives that arrived outside the
// download engine: "incoming", always, and the built-in Playwright browser's output folder while
// the stored Playwright server is still the untouched built-in preset writing there. Reads
// manager.db under its lock and the folders' attributes.
#pragma once

#include <filesystem>
#include <optional>

#include "core/error/app_error.hpp"
#include "mods/library/archive_check.hpp"

namespace vlm::mod_library {

// The Playwright output folder, or none when the preset row is missing or changed or the folder
// fails its checks. A database failure is returned; a data root that cannot be written as an
// absolute UTF-8 folder text is Invalid "无法确定 Playwright MCP 下载目录的绝对路径".
Result<std::optional<std::filesystem::path>> playwright_receipt_folder(const LibraryContext& context);

// downloads/incoming of the data root.
std::filesystem::path incoming_folder_path(const std::filesystem::path& data_root);

}  // namespace vlm::mod_library
