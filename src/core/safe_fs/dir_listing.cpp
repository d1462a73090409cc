/*
 * Opens a directory, proves which object it is, and hands out its entries one at a time from a
 * buffer the kernel fills. open_verified_dir_listing builds the reader; read_dir_batch refills the
 * buffer when it is used up, gives the unread rest to parse_dir_records and moves on by the length
 * that returns. That length is checked against the bytes left, so the offset cannot pass the
 * filled part.
 */
#include "core/safe_fs/dir_listing.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "core/platform/dir_read.hpp"
#include "core/safe_fs/file_ops.hpp"

namespace vlm::safe_fs {

namespace {

constexpr std::string_view kRecordErrorText = "Windows 目录枚举记录格式无效";
// The smallest record: the fixed part, a one-byte name and its terminator, aligned to 8.
constexpr std::size_t kMinRecordBytes = 24;

AppError record_error() { return AppError::io(std::string(kRecordErrorText), "invalid data"); }

}  // namespace

DirectoryReader::DirectoryReader(platform::UniqueFd fd)
    : fd_(std::move(fd)), storage_(new std::uint64_t[kDirectoryBufferBytes / sizeof(std::uint64_t)]) {}

Result<ParsedRecord> parse_dir_records(std::span<const std::byte> rest) {
  if (rest.size() < kMinRecordBytes) return fail(record_error());
  std::uint16_t length = 0;
  std::memcpy(&length, rest.data() + platform::kDirentReclenOffset, sizeof(length));
  // The length must stay within the bytes left: with 40 left, 48 is refused, and so is 16 as below
  // the minimum.
  if (length < kMinRecordBytes || length > rest.size() || length % platform::kDirentAlignment != 0) {
    return fail(record_error());
  }
  const char* name = reinterpret_cast<const char*>(rest.data() + platform::kDirentNameOffset);
  const std::size_t room = length - platform::kDirentNameOffset;
  // The search stops at the record's end, so a missing terminator shows as name_length == room
  // instead of running into the next record.
  const std::size_t name_length = ::strnlen(name, room);
  if (name_length == 0 || name_length == room) return fail(record_error());  // empty, or no terminator
  const std::string_view text(name, name_length);
  if (text.find('/') != std::string_view::npos) return fail(record_error());

  ParsedRecord record;
  record.length = length;
  // The length goes back without a name, so the reader can step over the record.
  if (text == "." || text == "..") return record;
  record.name = std::string(text);
  const auto type = static_cast<unsigned char>(rest[platform::kDirentTypeOffset]);
  // A link has a type of its own and gives false here; only DT_UNKNOWN leaves the question to the
  // caller.
  if (type != DT_UNKNOWN) record.is_dir = type == DT_DIR;
  return record;
}

Result<VerifiedListing> open_verified_dir_listing(std::string_view path, const platform::FileIdentity& expected) {
  auto directory = open_dir_for_listing(path);
  if (!directory) return fail(directory.error());
  const auto& status = directory->status();
  // An expected identity that carries a birth is refused outright, not compared.
  if (expected.birth || expected.volume != status.identity.volume || expected.object != status.identity.object ||
      !status.is_dir() || status.delete_pending()) {
    return fail(object_changed_error(path));
  }
  // A second open file description of the same directory, so the listing's read position is its
  // own; "." names the directory itself and is never a link.
  platform::UniqueFd own(::openat(directory->fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!own) return fail(AppError::io_from_errno(errno, "openat ."));
  auto own_status = platform::query_fd_status(own.get());
  if (!own_status) return fail(own_status.error());
  // The second open is a separate step, so its identity is compared with the first before the
  // reader gets it.
  if (own_status->identity != status.identity) return fail(object_changed_error(path));
  return VerifiedListing{DirectoryReader(std::move(own)), std::move(*directory)};
}

Result<std::optional<DirEntry>> read_dir_batch(DirectoryReader& reader) {
  auto* buffer = reinterpret_cast<std::byte*>(reader.storage_.get());
  while (true) {
    if (reader.done_) return std::optional<DirEntry>();
    if (reader.offset_ >= reader.filled_) {
      std::memset(buffer, 0, kDirectoryBufferBytes);
      auto filled = platform::read_directory_records(reader.fd_.get(), std::span(buffer, kDirectoryBufferBytes));
      if (!filled) {
        reader.done_ = true;
        return fail(AppError::io_from_errno(filled.error(), "getdents64"));
      }
      if (*filled == 0) {
        reader.done_ = true;
        return std::optional<DirEntry>();
      }
      reader.filled_ = *filled;
      reader.offset_ = 0;
    }
    auto record = parse_dir_records(std::span<const std::byte>(buffer + reader.offset_, reader.filled_ - reader.offset_));
    if (!record) {
      // A malformed record gives no length to find the next one by, so the listing ends here.
      reader.done_ = true;
      return fail(record.error());
    }
    reader.offset_ += record->length;
    if (!record->name) continue;
    bool is_dir = false;
    if (record->is_dir) {
      is_dir = *record->is_dir;
    } else {
      struct stat st {};
      // If the entry is gone by now or cannot be queried, it is still listed, as not a directory.
      is_dir = ::fstatat(reader.fd_.get(), record->name->c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    return std::optional<DirEntry>(DirEntry{std::move(*record->name), is_dir});
  }
}

}  // namespace vlm::safe_fs
