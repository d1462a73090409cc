/*
 * Takes an open archive from its file descriptor to a filled catalogue. The kind is found first, a
 * process-wide lock keeps catalogue work to one at a time, and RAR archives are copied into a
 * private temporary folder because 7-Zip is run on that copy; ZIP, 7z and tar are read straight
 * from the descriptor. The hashing functions come in two families, one that moves the file
 * position and rewinds it, and one that reads at explicit offsets. Lengths are measured before and
 * after long reads, so a file that grows or shrinks meanwhile ends in an error.
 */
#include "files/archive/intake.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/paths/paths.hpp"
#include "core/platform/fd_io.hpp"
#include "core/safe_fs/file_ops.hpp"
#include "core/util/ascii_text.hpp"
#include "core/util/digest.hpp"
#include "core/util/digest_pipeline.hpp"
#include "core/util/program_stop.hpp"
#include "files/archive/budgeted_reader.hpp"
#include "files/archive/rar_reader.hpp"
#include "files/archive/seven_zip.hpp"
#include "files/archive/sevenz_reader.hpp"
#include "files/archive/tar_reader.hpp"
#include "files/archive/zip_reader.hpp"

namespace vlm::archive {

namespace {

// Not recursive, and a std::mutex must be released by the thread that locked it. An ArchiveLock
// therefore has to be destroyed on the thread that acquired it, and a thread holding one must not
// call open_archive_copy or archive_lock_is_free.
std::mutex g_archive_lock;

// Compares bytes exactly, so detect_archive_kind passes a name already in lower case.
bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Uses fstat, which leaves the file position alone, so it can be called between reads.
Result<std::uint64_t> length_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(AppError::io_from_errno(errno, "stat archive"));
  return static_cast<std::uint64_t>(st.st_size);
}

AppError payload_changed() { return AppError::conflict("载荷文件长度在完整性校验期间已变化"); }

// TMPDIR counts only when it is an absolute path; unset, empty or relative values fall back to
// /tmp.
std::string temp_root() {
  const char* tmp = std::getenv("TMPDIR");
  return tmp != nullptr && *tmp == '/' ? std::string(tmp) : std::string("/tmp");
}

// The two signatures agree in their first six bytes and differ at the seventh, 0x00 against 0x01,
// so no header can match both.
constexpr std::uint8_t kRar4Sig[7] = {0x52, 0x61, 0x72, 0x21, 0x1A, 0x07, 0x00};
constexpr std::uint8_t kRar5Sig[8] = {0x52, 0x61, 0x72, 0x21, 0x1A, 0x07, 0x01, 0x00};

}  // namespace

// Emptying the other object's folder name hands over ownership: its destructor then finds nothing
// to remove, and the folder is deleted once.
VerifiedArchiveCopy::VerifiedArchiveCopy(VerifiedArchiveCopy&& other) noexcept
    : folder_(std::exchange(other.folder_, {})), header_(other.header_) {}

// The folder owned so far is removed before the new one is taken over. Without the self-assignment
// test, that removal would delete the very folder being kept.
VerifiedArchiveCopy& VerifiedArchiveCopy::operator=(VerifiedArchiveCopy&& other) noexcept {
  if (this != &other) {
    if (!folder_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(folder_, ec);
    }
    folder_ = std::exchange(other.folder_, {});
    header_ = other.header_;
  }
  return *this;
}

// Removal errors go into a discarded error code, since the overload that throws could end the
// program from a destructor.
VerifiedArchiveCopy::~VerifiedArchiveCopy() {
  if (!folder_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
  }
}

// A known suffix decides without any read: "pack.MRPACK" is lowered and taken as ZIP whatever its
// bytes are. Only other names, .rar among them, are judged by content, and that path moves the
// file position, so later readers must seek or use offsets.
Result<ArchiveKind> detect_archive_kind(std::string_view path, int fd) {
  const std::string name = lower_unicode(std::filesystem::path(path).filename().string());
  for (auto suffix : {".zip", ".jar", ".pak", ".mrpack"}) {
    if (ends_with(name, suffix)) return ArchiveKind::Zip;
  }
  if (ends_with(name, ".7z")) return ArchiveKind::SevenZ;
  for (auto suffix : {".tar.gz", ".tgz", ".tar.bz2", ".tar.xz", ".tar"}) {
    if (ends_with(name, suffix)) return ArchiveKind::Tar;
  }
  auto length = length_of(fd);
  if (!length) return fail(length.error());
  if (::lseek(fd, 0, SEEK_SET) < 0) return fail(AppError::io_from_errno(errno, "seek archive"));
  std::array<std::uint8_t, 8> head{};
  // Short files are read only as far as they go and the rest of the array stays zero. The length
  // tests below depend on this: a six-byte file with the common RAR prefix would otherwise match
  // the older signature, whose seventh byte is zero.
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(*length, 8));
  std::size_t got = 0;
  while (got < want) {
    const ssize_t n = ::read(fd, head.data() + got, want - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(AppError::io_from_errno(errno, "read archive"));
    }
    if (n == 0) return fail(AppError::io("unexpected end of file", "unexpected end of file"));
    got += static_cast<std::size_t>(n);
  }
  if ((*length >= 7 && std::equal(kRar4Sig, kRar4Sig + 7, head.begin())) ||
      (*length >= 8 && std::equal(kRar5Sig, kRar5Sig + 8, head.begin()))) {
    return ArchiveKind::Rar;
  }
  // By now neither RAR signature matched, so a .rar name gets its own error, not the general one
  // for unknown formats.
  if (name.size() >= 4 && ends_with(name, ".rar")) return fail(AppError::unsafe_archive("RAR 文件头无效、已截断或不受支持"));
  const AppError unknown = AppError::unsupported("无法识别归档格式: " + paths::display_path(std::filesystem::path(path)));
  // The longest signature tested below has six bytes, so shorter files are refused before the
  // comparisons.
  if (*length <= 5) return fail(unknown);
  if (head[0] == 0x50 && head[1] == 0x4B && ((head[2] == 0x03 && head[3] == 0x04) || (head[2] == 0x05 && head[3] == 0x06))) {
    return ArchiveKind::Zip;
  }
  static constexpr std::uint8_t k7z[6] = {0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C};
  if (std::equal(k7z, k7z + 6, head.begin())) return ArchiveKind::SevenZ;
  // A gzip or bzip2 start is taken as a compressed tar; whether a tar is really inside is left to
  // the tar reader.
  if ((head[0] == 0x1F && head[1] == 0x8B) || (head[0] == 'B' && head[1] == 'Z' && head[2] == 'h')) return ArchiveKind::Tar;
  return fail(unknown);
}

// A moved-from lock has held_ set to false, so the mutex is unlocked once even though the object
// passes through a Result.
ArchiveLock::~ArchiveLock() {
  if (held_) g_archive_lock.unlock();
}

// A std::mutex cannot wait on a stop token, hence the polling. The token is tested before each
// attempt, so a caller already cancelled does not take the lock even when it is free.
Result<ArchiveLock> acquire_archive_lock(const std::stop_token& cancel) {
  for (;;) {
    if (util::job_stopping(cancel)) return fail(AppError::cancelled());
    if (g_archive_lock.try_lock()) return ArchiveLock();
    std::this_thread::sleep_for(kLockPollInterval);
  }
}

// The answer can be outdated as soon as it is returned, so it suits a hint and not a decision to
// start work.
bool archive_lock_is_free() {
  if (!g_archive_lock.try_lock()) return false;
  g_archive_lock.unlock();
  return true;
}

// Copies the source into a new temporary folder with pread, leaving the source's file position
// untouched. The returned object owns the folder.
Result<VerifiedArchiveCopy> copy_archive_verified(int source, const std::optional<std::string>& expected_sha256,
                                                  const std::stop_token& cancel) {
  if (util::job_stopping(cancel)) return fail(AppError::cancelled());
  std::string templ = temp_root() + "/vlm-extract-XXXXXX";
  if (::mkdtemp(templ.data()) == nullptr) return fail(AppError::io_from_errno(errno, "create temporary folder"));
  // The owning object is made right after the folder, so each later failure return removes the
  // folder and whatever was written into it.
  VerifiedArchiveCopy copy(templ, {});
  auto budget = available_disk_budget(copy.folder());
  if (!budget) return fail(budget.error());
  std::uint64_t w = *budget;
  std::uint64_t countdown = kRemeasureInterval;
  auto length = length_of(source);
  if (!length) return fail(length.error());
  if (*length > w) return fail(disk_space_error(*length, w));
  auto out = safe_fs::create_file_new(copy.copy_path());
  if (!out) return fail(out.error());
  // The digest runs on a helper thread beside the reads and writes of the copy.
  std::optional<util::PipelinedSha256> digest;
  if (expected_sha256) digest.emplace();
  std::array<std::uint8_t, 8> header{};
  std::vector<std::uint8_t> chunk(kCopyChunk);
  std::uint64_t offset = 0;
  // Copies at most 65,536 bytes a round: a file of 150,000 bytes takes rounds of 65,536, 65,536
  // and 18,928. The inner loop fills a round completely despite short reads, and an early end of
  // file means the source shrank.
  while (offset < *length) {
    if (util::job_stopping(cancel)) return fail(AppError::cancelled());
    const std::size_t c = static_cast<std::size_t>(std::min<std::uint64_t>(*length - offset, kCopyChunk));
    std::size_t got = 0;
    while (got < c) {
      const ssize_t n = ::pread(source, chunk.data() + got, c - got, static_cast<off_t>(offset + got));
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(AppError::io_from_errno(errno, "read archive"));
      }
      if (n == 0) return fail(AppError::io("unexpected end of file", "unexpected end of file"));
      got += static_cast<std::size_t>(n);
    }
    // The budget is measured again once the countdown would run out in this round. Taking the
    // smaller figure means space freed by others never raises the allowance, while space they use
    // lowers it.
    if (c >= countdown) {
      auto fresh = available_disk_budget(copy.folder());
      if (!fresh) return fail(fresh.error());
      w = std::min(w, *fresh);
      countdown = kRemeasureInterval;
    }
    if (w < c) return fail(disk_space_error(c, w));
    w -= c;
    countdown = countdown > c ? countdown - c : 0;
    if (auto s = platform::write_all(out->get(), std::string_view(reinterpret_cast<const char*>(chunk.data()), c)); !s) {
      return fail(s.error());
    }
    // Only the first eight bytes of the file land in the header; a shorter file leaves the
    // remaining places zero.
    for (std::size_t i = 0; i < c && offset + i < 8; ++i) header[offset + i] = chunk[i];
    if (digest) digest->update(std::span<const std::uint8_t>(chunk.data(), c));
    offset += c;
  }
  // One byte is requested just past the measured length. Getting it means the source grew during
  // the copy, which the loop above would not notice because it stops at the old length.
  std::uint8_t extra = 0;
  for (;;) {
    const ssize_t n = ::pread(source, &extra, 1, static_cast<off_t>(*length));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(AppError::io_from_errno(errno, "read archive"));
    }
    if (n > 0) return fail(AppError::conflict("归档在复制期间已变化"));
    break;
  }
  // The digest covers the same buffers that were written, so a match speaks for the copied bytes,
  // not for an earlier reading of the source.
  if (digest && !util::equal_ignoring_ascii_case(digest->finish_hex(), *expected_sha256)) {
    return fail(AppError::conflict("归档副本 SHA-256 与预期不符"));
  }
  // Closing is checked because some filesystems report a failed write only then.
  if (auto s = platform::close_checked(*out, copy.copy_path()); !s) return fail(s.error());
  copy.set_header(header);
  return copy;
}

Status read_archive_catalog(int file, ArchiveKind kind, ArchiveCatalog& catalog,
                            const std::optional<RequestedMembers>& requested, const VerifiedArchiveCopy* copy) {
  auto length = length_of(file);
  if (!length) return fail(length.error());
  catalog.requested_members = requested;
  Status result;
  if (kind != ArchiveKind::Rar) {
    // These kinds are read from the caller's descriptor itself, and the copy is not consulted even
    // if one was passed.
    BudgetedReader reader(file, *length, catalog.cancel);
    switch (kind) {
      case ArchiveKind::SevenZ: result = read_7z_catalog(reader, *length, catalog); break;
      case ArchiveKind::Zip: result = read_zip_catalog(reader, catalog); break;
      case ArchiveKind::Tar: result = read_tar_catalog(reader, catalog); break;
      default: result = fail(AppError::unsafe_archive("不支持的归档格式")); break;
    }
  } else {
    result = [&]() -> Status {
      // 7-Zip needs a file of its own to work on, so RAR cannot proceed without the private copy.
      if (copy == nullptr) return fail(AppError::unsafe_archive("缺少已验证的 RAR 副本"));
      auto handle = safe_fs::open_file_read(copy->copy_path());
      if (!handle) return fail(handle.error());
      auto copy_length = length_of(handle->get());
      if (!copy_length) return fail(copy_length.error());
      BudgetedReader reader(std::move(*handle), *copy_length, catalog.cancel);
      auto entries = read_rar_catalog(reader, *copy_length);
      if (!entries) return fail(entries.error());
      // Subtracting from what is left avoids a sum that could overflow. With a budget of 100,
      // entries of 60 and 50 leave 40 after the first, and the second is refused.
      std::uint64_t left = catalog.budget.disk_budget;
      for (const auto& rar : *entries) {
        if (auto s = check_entry_path_depth(rar.entry); !s) return s;
        if (rar.entry.size > left) return fail(AppError::unsafe_archive("RAR 声明解压大小超过可用磁盘预算"));
        left -= rar.entry.size;
      }
      const auto& h = copy->header();
      // The format is named to 7-Zip from the header bytes kept while copying, so it does not have
      // to guess the type.
      std::string_view type_switch;
      if (std::equal(kRar5Sig, kRar5Sig + 8, h.begin())) {
        type_switch = "-trar5";
      } else if (std::equal(kRar4Sig, kRar4Sig + 7, h.begin())) {
        type_switch = "-trar";
      } else {
        return fail(AppError::unsafe_archive("RAR 文件头无效"));
      }
      return run_7zip_stream(*copy, type_switch, std::move(*entries), catalog);
    }();
  }
  // Tested before the result, because a reader interrupted by cancellation may return an error of
  // its own and the caller should see Cancelled.
  if (util::job_stopping(catalog.cancel)) return fail(AppError::cancelled());
  if (!result) return result;
  auto again = length_of(file);
  if (!again) return fail(again.error());
  if (*again != *length) return fail(AppError::conflict("归档文件长度在读取期间已变化"));
  return {};
}

Status open_archive_copy(int source, ArchiveKind kind, ArchiveCatalog& catalog,
                         const std::optional<RequestedMembers>& requested,
                         const std::optional<std::string>& expected_sha256) {
  // Declared before the copy and so destroyed after it: the temporary folder is removed while the
  // lock is still held.
  auto lock = acquire_archive_lock(catalog.cancel);
  if (!lock) return fail(lock.error());
  std::optional<VerifiedArchiveCopy> copy;
  if (kind == ArchiveKind::Rar) {
    // The expected hash is used for RAR only. For other kinds it is ignored here, and a caller
    // that needs the check has to hash the file itself, as list_archive does.
    auto made = copy_archive_verified(source, expected_sha256, catalog.cancel);
    if (!made) return fail(made.error());
    copy = std::move(*made);
  }
  return read_archive_catalog(source, kind, catalog, requested, copy ? &*copy : nullptr);
}

// Reads through the shared file position from the start and rewinds on success; after an error the
// position is wherever reading stopped. Nothing else may read by position on this descriptor
// meanwhile.
Result<std::string> hash_open_file_sha256(int fd, const std::stop_token& cancel) {
  auto size = length_of(fd);
  if (!size) return fail(size.error());
  if (::lseek(fd, 0, SEEK_SET) < 0) return fail(AppError::io_from_errno(errno, "seek payload"));
  util::Sha256 digest;
  std::vector<std::uint8_t> chunk(kCopyChunk);
  std::uint64_t done = 0;
  while (done < *size) {
    if (util::job_stopping(cancel)) return fail(AppError::cancelled());
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(*size - done, kCopyChunk));
    const ssize_t n = ::read(fd, chunk.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(AppError::io_from_errno(errno, "read payload"));
    }
    if (n == 0) return fail(payload_changed());
    digest.update(std::span<const std::uint8_t>(chunk.data(), static_cast<std::size_t>(n)));
    done += static_cast<std::uint64_t>(n);
  }
  // The loop never runs for an empty file, so this is where cancellation is noticed in that case.
  if (util::job_stopping(cancel)) return fail(AppError::cancelled());
  std::uint8_t extra = 0;
  ssize_t n = 0;
  do {
    n = ::read(fd, &extra, 1);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return fail(AppError::io_from_errno(errno, "read payload"));
  if (n > 0) return fail(payload_changed());
  auto again = length_of(fd);
  if (!again) return fail(again.error());
  if (*again != *size) return fail(payload_changed());
  if (::lseek(fd, 0, SEEK_SET) < 0) return fail(AppError::io_from_errno(errno, "seek payload"));
  return digest.finish_hex();
}

Result<std::string> hash_file_sha256_at(int fd, const std::stop_token& cancel) {
  auto size = length_of(fd);
  if (!size) return fail(size.error());
  util::Sha256 digest;
  std::vector<std::uint8_t> chunk(kCopyChunk);
  std::uint64_t done = 0;
  while (done < *size) {
    if (util::job_stopping(cancel)) return fail(AppError::cancelled());
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(*size - done, kCopyChunk));
    // A short read only advances the offset by what arrived, and the next round asks for the rest.
    const ssize_t n = ::pread(fd, chunk.data(), want, static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(AppError::io_from_errno(errno, "read payload"));
    }
    if (n == 0) return fail(payload_changed());
    digest.update(std::span<const std::uint8_t>(chunk.data(), static_cast<std::size_t>(n)));
    done += static_cast<std::uint64_t>(n);
  }
  if (util::job_stopping(cancel)) return fail(AppError::cancelled());
  std::uint8_t extra = 0;
  ssize_t n = 0;
  do {
    n = ::pread(fd, &extra, 1, static_cast<off_t>(*size));
  } while (n < 0 && errno == EINTR);
  if (n < 0) return fail(AppError::io_from_errno(errno, "read payload"));
  if (n > 0) return fail(payload_changed());
  auto again = length_of(fd);
  if (!again) return fail(again.error());
  if (*again != *size) return fail(payload_changed());
  return digest.finish_hex();
}

// Hex digits are compared without regard to case, so an expected value in capitals matches too.
Status verify_payload_sha256_at(int fd, std::string_view expected, const std::stop_token& cancel) {
  auto digest = hash_file_sha256_at(fd, cancel);
  if (!digest) return fail(digest.error());
  if (!util::equal_ignoring_ascii_case(*digest, expected))
    return fail(AppError::conflict("载荷 SHA-256 在归档验证期间已变化"));
  return {};
}

Status verify_payload_sha256(int fd, std::string_view expected, const std::stop_token& cancel) {
  auto digest = hash_open_file_sha256(fd, cancel);
  if (!digest) return fail(digest.error());
  if (!util::equal_ignoring_ascii_case(*digest, expected))
    return fail(AppError::conflict("载荷 SHA-256 在归档验证期间已变化"));
  if (::lseek(fd, 0, SEEK_SET) < 0) return fail(AppError::io_from_errno(errno, "seek payload"));
  return {};
}

// Despite its name it returns the file's SHA-256 as hex; the length checks are those made while
// hashing.
Result<std::string> verify_payload_length(std::string_view path, const std::stop_token& cancel) {
  auto fd = safe_fs::open_file_read(path);
  if (!fd) return fail(fd.error());
  return hash_open_file_sha256(fd->get(), cancel);
}

}  // namespace vlm::archive
