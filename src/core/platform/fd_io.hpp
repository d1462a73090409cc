// The small I/O loops over descriptors the caller owns.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/error/app_error.hpp"
#include "core/platform/unique_fd.hpp"

namespace vlm::platform {

// Closes the descriptor and reports a failing close (which can carry a delayed write error).
Status close_checked(UniqueFd& fd, const std::filesystem::path& path);
// Writes every byte, retrying short and interrupted writes.
Status write_all(int fd, std::string_view bytes);
// Reads until end of file or until `limit` bytes are in `out`.
Status read_up_to(int fd, std::size_t limit, std::string& out);
// Flushes the folder itself, so that the names made in it and moved out of it survive a crash.
Status flush_folder(const std::filesystem::path& folder);

}  // namespace vlm::platform
