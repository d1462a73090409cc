// Whole-file writes that never leave a torn file under the file's own name. Touches the disk.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>

#include "core/error/app_error.hpp"

namespace vlm::platform {

// Creates `file` exclusively (never over an existing entry, never through a link) with `mode`,
// writes all of `bytes` and flushes them to disk. On failure the new file is removed again.
Status write_new_file(const std::filesystem::path& file, std::string_view bytes, mode_t mode);

// Replaces `file` by a new file holding `bytes`: written to a fresh file with a random name beside
// it, flushed, renamed over it and the folder flushed. A failure leaves the old file as it was.
Status replace_file(const std::filesystem::path& file, std::string_view bytes, mode_t mode);

}  // namespace vlm::platform
