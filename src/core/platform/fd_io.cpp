/*
 * Wraps close, write, read and fsync so that failures come back as Io errors built from errno.
 */
#include "core/platform/fd_io.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/platform/io_events.hpp"

namespace vlm::platform {

Status close_checked(UniqueFd& owned, const std::filesystem::path& path) {
  // Released before the close, so the owner's destructor cannot close the same number again, even
  // when close fails. An empty owner gives success.
  const int fd = owned.release();
  if (fd >= 0 && ::close(fd) != 0) return fail(AppError::io_from_errno(errno, "close " + path.string()));
  return {};
}

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(AppError::io_from_errno(errno, "write"));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Status read_up_to(int fd, std::size_t limit, std::string& out) {
  while (out.size() < limit) {
    const std::size_t before = out.size();
    // Grown to read in place, then cut back to what arrived: with limit 10 and 4 bytes held, a
    // read of 3 leaves 7 and the next asks for 3.
    out.resize(limit);
    const ssize_t n = ::read(fd, out.data() + before, limit - before);
    if (n < 0) {
      out.resize(before);
      if (errno == EINTR) continue;
      return fail(AppError::io_from_errno(errno, "read"));
    }
    out.resize(before + static_cast<std::size_t>(n));
    if (n == 0) break;
  }
  return {};
}

Status flush_folder(const std::filesystem::path& folder) {
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd || ::fsync(fd.get()) != 0) return fail(AppError::io_from_errno(errno, "flush " + folder.string()));
  // Noted only after fsync succeeded, so a failed flush is never counted.
  note_io_change(IoChange::FolderFlush, fd.get(), {});
  note_io_step(IoStep::FolderFlush, folder.native());
  return {};
}

}  // namespace vlm::platform
