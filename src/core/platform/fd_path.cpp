/*
 * Asks /proc for the path behind a descriptor.
 */
#include "core/platform/fd_path.hpp"

#include <unistd.h>

#include <climits>
#include <string>

namespace vlm::platform {

std::optional<std::string> descriptor_path(int fd) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::string buffer(PATH_MAX, '\0');
  const ssize_t length = ::readlink(link.c_str(), buffer.data(), buffer.size());
  // readlink cuts a long target without an error, so a result that fills the buffer counts as
  // truncated and gives none.
  if (length < 0 || static_cast<std::size_t>(length) >= buffer.size()) return std::nullopt;
  buffer.resize(static_cast<std::size_t>(length));
  return buffer;
}

}  // namespace vlm::platform
