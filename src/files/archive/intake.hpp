// The front of every archive read: the kind of an archive, the private verified copy, the one
// process-wide archive lock, and the hand-over to the reader of the kind under a re-read budget.
// RAR archives get a second pass through 7-Zip that checks their data against the catalogue.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "files/archive/catalog.hpp"
#include "files/archive/verified_copy.hpp"

namespace vlm::archive {

inline constexpr std::size_t kCopyChunk = 65'536;
inline constexpr std::chrono::milliseconds kLockPollInterval{10};

// The archive kind by name, then by the first bytes. Reads at most 8 bytes.
Result<ArchiveKind> detect_archive_kind(std::string_view path, int fd);

// At most one catalogue read or extraction at a time. Waiting polls every 10 ms and gives up with
// Cancelled once the token is set.
class ArchiveLock {
 public:
  ArchiveLock(ArchiveLock&& other) noexcept : held_(std::exchange(other.held_, false)) {}
  ArchiveLock& operator=(ArchiveLock&&) = delete;
  ~ArchiveLock();

 private:
  friend Result<ArchiveLock> acquire_archive_lock(const std::stop_token& cancel);
  ArchiveLock() : held_(true) {}
  bool held_;
};
Result<ArchiveLock> acquire_archive_lock(const std::stop_token& cancel);
// True when no read or extraction holds the lock at this moment.
bool archive_lock_is_free();

Result<VerifiedArchiveCopy> copy_archive_verified(int source, const std::optional<std::string>& expected_sha256,
                                                  const std::stop_token& cancel);

using RequestedMembers = std::map<std::string, std::uint64_t>;

// Takes the archive lock, copies RAR archives first, reads the catalogue, drops the copy.
Status open_archive_copy(int source, ArchiveKind kind, ArchiveCatalog& catalog,
                         const std::optional<RequestedMembers>& requested,
                         const std::optional<std::string>& expected_sha256);

// The reader of the kind under the re-read budget; the caller holds the archive lock.
Status read_archive_catalog(int file, ArchiveKind kind, ArchiveCatalog& catalog,
                            const std::optional<RequestedMembers>& requested, const VerifiedArchiveCopy* copy);

Result<std::string> hash_open_file_sha256(int fd, const std::stop_token& cancel);
// The file positioned at its start again on success.
Status verify_payload_sha256(int fd, std::string_view expected, const std::stop_token& cancel);
Result<std::string> verify_payload_length(std::string_view path, const std::stop_token& cancel);

// The same checks and messages as hash_open_file_sha256 and verify_payload_sha256, read with pread
// so that the file position is never touched: they can run on another thread beside readers of
// the same open file.
Result<std::string> hash_file_sha256_at(int fd, const std::stop_token& cancel);
Status verify_payload_sha256_at(int fd, std::string_view expected, const std::stop_token& cancel);

}  // namespace vlm::archive
