// Listing a directory that was opened through the safe layer and proven to be the expected
// object. Records come from the kernel (getdents64) into one fixed buffer and each is checked
// before it is trusted. Touches the disk; blocking; holds no lock.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error/app_error.hpp"
#include "core/platform/file_identity.hpp"
#include "core/platform/unique_fd.hpp"
#include "core/safe_fs/directory_handle.hpp"

namespace vlm::safe_fs {

inline constexpr std::size_t kDirectoryBufferBytes = 64 * 1024;

// One entry: the name as the file system holds it, and whether it is a plain directory (a link
// to a directory is not; a mount point is, and opening it is refused).
struct DirEntry {
  std::string name;
  bool is_dir = false;

  bool operator==(const DirEntry&) const = default;
};

// Reads one listing from its own open file description of the directory. Move-only.
class DirectoryReader {
 public:
  explicit DirectoryReader(platform::UniqueFd fd);
  int fd() const { return fd_.get(); }

 private:
  friend Result<std::optional<DirEntry>> read_dir_batch(DirectoryReader& reader);
  platform::UniqueFd fd_;
  std::unique_ptr<std::uint64_t[]> storage_;  // 8-byte aligned, kDirectoryBufferBytes long
  std::size_t filled_ = 0;
  std::size_t offset_ = 0;
  bool done_ = false;
};

struct VerifiedListing {
  DirectoryReader reader;
  DirectoryHandle directory;  // keeps the directory and its chain open while the listing is used
};

// Opens the path for listing; the directory must have the expected identity (no birth), be a
// directory and not deleted, else the Conflict "文件对象已改变: {}" naming the path.
Result<VerifiedListing> open_verified_dir_listing(std::string_view path, const platform::FileIdentity& expected);

// The next entry ("." and ".." never), none at the end. Fetches a new batch only when the buffer
// is used up. After the end or an error every later call reports the end.
Result<std::optional<DirEntry>> read_dir_batch(DirectoryReader& reader);

// One record checked: its length, and its entry unless it is "." or "..". `is_dir` is none when
// the file system does not say (DT_UNKNOWN). A malformed record is the Io error of kind "invalid
// data" "Windows 目录枚举记录格式无效".
struct ParsedRecord {
  std::size_t length = 0;
  std::optional<std::string> name;
  std::optional<bool> is_dir;
};
Result<ParsedRecord> parse_dir_records(std::span<const std::byte> rest);

}  // namespace vlm::safe_fs
