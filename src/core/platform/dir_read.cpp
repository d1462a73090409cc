/*
 * Lists an open directory as raw getdents64 bytes or as a vector of names, with failures returned
 * as errno values. The raw calls leave the descriptor with the caller; the name listing hands it
 * to a DIR stream, whose closedir closes it.
 */
#include "core/platform/dir_read.hpp"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace vlm::platform {

std::expected<std::size_t, int> read_directory_records(int dir_fd, std::span<std::byte> buffer) {
  const ssize_t filled = ::getdents64(dir_fd, buffer.data(), buffer.size());
  if (filled < 0) return std::unexpected(errno);
  return static_cast<std::size_t>(filled);
}

std::expected<void, int> rewind_directory(int dir_fd) {
  if (::lseek(dir_fd, 0, SEEK_SET) < 0) return std::unexpected(errno);
  return {};
}

std::expected<std::vector<std::string>, int> read_directory_names(UniqueFd dir) {
  DIR* stream = ::fdopendir(dir.get());
  if (stream == nullptr) return std::unexpected(errno);
  dir.release();  // the stream owns the descriptor now
  std::vector<std::string> names;
  errno = 0;
  while (auto* record = ::readdir(stream)) {
    std::string_view name = record->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    // readdir returns null both at the end and on failure, so errno must be zero before each call.
    errno = 0;
  }
  // Saved first because closedir may overwrite errno.
  const int read_error = errno;
  ::closedir(stream);
  if (read_error != 0) return std::unexpected(read_error);
  return names;
}

}  // namespace vlm::platform
