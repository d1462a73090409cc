// The file-system checks of the folder "private": its folder and files must be plain entries,
// never links, and reached by exactly the path the program uses. Touches the disk only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "core/error/app_error.hpp"

namespace vlm::credentials {

inline constexpr std::string_view kPlainDirectoryText = "凭据目录必须是未重定向的普通目录";
inline constexpr std::string_view kPlainFileText = "凭据文件必须是大小受限且未重定向的普通文件";

// Creates the folder (one level, mode 0700) when it cannot be read, then accepts it only when it
// is a folder, not a link, of this user, and its canonical path equals `dir` component for
// component. A folder of this user with group or other bits is narrowed to its owner's (0700 for
// one made 0755); what lies in it keeps its own modes.
Status ensure_plain_directory(const std::filesystem::path& dir);

// Creates `folder` with its parents where they are missing and returns its canonical path. Each
// folder it creates is its owner's alone (0700), as the user's data and cache folders are made; a
// folder already there keeps its mode.
Result<std::filesystem::path> make_canonical_folder(const std::filesystem::path& folder);

// The folder "private" of the fixed application folder `app_folder`, made ready before anything
// else can create it: creates `app_folder` with its parents, takes its canonical form and makes
// sure of "private" there with ensure_plain_directory. Returns the canonical path of "private".
Result<std::filesystem::path> ensure_private_folder(const std::filesystem::path& app_folder);

// Accepts a regular file, not a link, of at most `max_bytes`, whose canonical path equals `file`.
Status check_plain_file(const std::filesystem::path& file, std::uint64_t max_bytes);

// Creates `file` exclusively (never over an existing entry, never through a link) with mode 0600,
// writes all of `bytes` and flushes them to disk. On failure the new file is removed again.
Status write_new_store_file(const std::filesystem::path& file, std::string_view bytes);
// Replaces `file` by a new private file holding `bytes`, so that a failure leaves the old file.
Status replace_store_file(const std::filesystem::path& file, std::string_view bytes);

}  // namespace vlm::credentials
