// The identity of one file-system object over time, and what an open descriptor says about the
// object behind it. Reads metadata of open descriptors only (fstat); touches nothing else.
#pragma once

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <optional>

#include "core/error/app_error.hpp"

namespace vlm::platform {

// A creation stamp a stored identity may carry. Identities read from the disk never have one, so
// a stored identity with a birth never matches an object on disk.
struct FileBirth {
  std::int64_t seconds = 0;
  std::uint32_t nanoseconds = 0;

  bool operator==(const FileBirth&) const = default;
};

// `volume` is the device number (st_dev); `object` holds the inode number (st_ino) as eight
// little-endian bytes followed by eight zero bytes, so the stored form keeps its 16-byte object.
struct FileIdentity {
  std::uint64_t volume = 0;
  std::array<std::uint8_t, 16> object{};
  std::optional<FileBirth> birth;

  static FileIdentity from_device_inode(std::uint64_t device, std::uint64_t inode);
  static FileIdentity from_stat(const struct stat& st);
  std::uint64_t device() const { return volume; }
  std::uint64_t inode() const;

  // Volume, object and birth all equal (both births absent, or both present and equal).
  bool operator==(const FileIdentity&) const = default;
};

enum class ObjectType { Regular, Directory, Symlink, Other };

// What one fstat of an open descriptor tells.
struct FileStatus {
  FileIdentity identity;
  ObjectType type = ObjectType::Other;
  std::uint64_t link_count = 0;
  std::uint64_t size = 0;
  std::int64_t modified_seconds = 0;
  std::uint32_t modified_nanoseconds = 0;

  bool is_dir() const { return type == ObjectType::Directory; }
  bool is_regular() const { return type == ObjectType::Regular; }
  // Unlinked while still open: the Linux form of a pending deletion.
  bool delete_pending() const { return link_count == 0; }
};

FileStatus file_status_from_stat(const struct stat& st);
// fstat of the descriptor; an Io error naming `action` on failure.
Result<FileStatus> query_fd_status(int fd);

}  // namespace vlm::platform
