/*
 * Reads raw directory records through a descriptor the caller owns and can move it back to the
 * start; a zero count means the end, a failure gives errno.
 */
#include "platform/dir_read.hpp"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>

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

}  // namespace vlm::platform
