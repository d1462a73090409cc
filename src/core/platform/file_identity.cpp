/*
 * Turns stat data into FileStatus values and packs device and inode numbers into a FileIdentity. A
 * descriptor query runs fstat, and the conversion then builds the identity from the same stat
 * result, so all fields describe one moment.
 */
#include "core/platform/file_identity.hpp"

#include <cerrno>

namespace vlm::platform {

namespace {
constexpr std::size_t kInodeBytes = 8;
constexpr unsigned kBitsPerByte = 8;
}  // namespace

FileIdentity FileIdentity::from_device_inode(std::uint64_t device, std::uint64_t inode) {
  FileIdentity id;
  id.volume = device;
  for (std::size_t i = 0; i < kInodeBytes; ++i) {
    // Shifting fixes the byte order whatever the host uses: inode 0x0102 gives object[0] = 2 and
    // object[1] = 1, the rest zero.
    id.object[i] = static_cast<std::uint8_t>(inode >> (kBitsPerByte * i));
  }
  return id;
}

FileIdentity FileIdentity::from_stat(const struct stat& st) {
  return from_device_inode(static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino));
}

std::uint64_t FileIdentity::inode() const {
  std::uint64_t value = 0;
  // Widened before the shift, since a promoted int could not be shifted by 32 or more.
  for (std::size_t i = 0; i < kInodeBytes; ++i) value |= static_cast<std::uint64_t>(object[i]) << (kBitsPerByte * i);
  return value;
}

FileStatus file_status_from_stat(const struct stat& st) {
  FileStatus status;
  status.identity = FileIdentity::from_stat(st);
  // Sockets, pipes and devices match no branch and keep the default, Other.
  if (S_ISREG(st.st_mode)) {
    status.type = ObjectType::Regular;
  } else if (S_ISDIR(st.st_mode)) {
    status.type = ObjectType::Directory;
  } else if (S_ISLNK(st.st_mode)) {
    status.type = ObjectType::Symlink;
  }
  status.link_count = static_cast<std::uint64_t>(st.st_nlink);
  status.size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  status.modified_seconds = static_cast<std::int64_t>(st.st_mtim.tv_sec);
  status.modified_nanoseconds = static_cast<std::uint32_t>(st.st_mtim.tv_nsec);
  return status;
}

Result<FileStatus> query_fd_status(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(AppError::io_from_errno(errno, "fstat"));
  return file_status_from_stat(st);
}

}  // namespace vlm::platform
