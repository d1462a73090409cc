// The records of one archive read and the per-entry consumer that every format reader feeds:
// path rules, metadata, disk and free-space budgets, path collisions, and what happens to the
// bytes (verified only, hashed and partly kept in memory, or written into a staging folder).
// Nothing in an archive is trusted: every declared size is checked against the bytes read.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error/app_error.hpp"
#include "core/safe_fs/held_directory.hpp"

namespace vlm::util {
class PipelinedSha256;
}  // namespace vlm::util

namespace vlm::archive {

inline constexpr std::uint64_t kMetadataBudget = 67'108'864;
inline constexpr std::uint64_t kRemeasureInterval = 33'554'432;
inline constexpr std::uint64_t kIndexRecordDiskCost = 4'096;
inline constexpr std::size_t kEntryCopyChunk = 65'536;
inline constexpr std::size_t kLongestEntryPath = 4'096;
inline constexpr std::size_t kMostSeparators = 127;

enum class ArchiveKind { Zip, SevenZ, Rar, Tar };
std::string_view archive_kind_text(ArchiveKind kind);

struct ArchiveEntry {
  std::string path;  // exactly as the format stores it
  std::uint64_t size = 0;
  std::uint64_t compressed_size = 0;
  bool is_dir = false;

  bool operator==(const ArchiveEntry&) const = default;
};
// {"path","is_dir","size","compressed_size"} in that order.
void to_json(nlohmann::ordered_json& out, const ArchiveEntry& entry);

struct ArchiveFileDigest {
  std::string path;    // normalised relative path, or the staging folder joined with it
  std::string sha256;  // 64 lower-case hexadecimal digits

  bool operator==(const ArchiveFileDigest&) const = default;
};

struct RetainedMember {
  std::string content;
  bool truncated = false;
};

// Free space of the staging folder as the extraction spends it.
struct StagingGauge {
  std::string path;
  std::uint64_t free = 0;
  std::uint64_t countdown = kRemeasureInterval;
};

struct ArchiveBudget {
  std::uint64_t disk_budget = 0;
  std::uint64_t unpacked_total = 0;
  std::uint64_t metadata_budget = kMetadataBudget;
  std::optional<StagingGauge> staging;
};

struct IndexRecord {
  std::string original;  // the leading part of a normalised path
  bool is_dir = false;
};

struct ArchiveCatalog {
  std::vector<ArchiveEntry> entries;
  std::vector<ArchiveFileDigest> digests;
  std::unordered_map<std::string, IndexRecord> path_index;  // key: lower-cased path
  std::optional<std::map<std::string, std::uint64_t>> requested_members;
  std::map<std::string, RetainedMember> retained_members;
  std::optional<safe_fs::HeldDirectory> staging;
  std::stop_token cancel;
  ArchiveBudget budget;
  std::vector<std::uint8_t> copy_buffer;          // the consumer's chunk buffer, reused entry after entry
  std::shared_ptr<util::PipelinedSha256> hasher;  // hashes large entries beside their copy; made on first use
};

// The source of an entry's bytes (or of a whole stream). A read of 0 bytes is the end.
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  virtual Result<std::size_t> read(std::span<std::uint8_t> buffer) = 0;
};

// Reads exactly `buffer.size()` bytes; a short stream is the Io error "unexpected end of file".
Status read_exact(ByteReader& reader, std::span<std::uint8_t> buffer);

// A reader that delivers nothing.
class EmptyReader final : public ByteReader {
 public:
  Result<std::size_t> read(std::span<std::uint8_t>) override { return 0; }
};

// A reader of at most `limit` bytes of another reader.
class LimitedReader final : public ByteReader {
 public:
  LimitedReader(ByteReader& inner, std::uint64_t limit) : inner_(inner), left_(limit) {}
  Result<std::size_t> read(std::span<std::uint8_t> buffer) override;
  std::uint64_t left() const { return left_; }

 private:
  ByteReader& inner_;
  std::uint64_t left_;
};

// A catalogue with empty lists. With a staging folder its free space is measured now.
Result<ArchiveCatalog> new_archive_catalog(std::optional<safe_fs::HeldDirectory> staging, std::uint64_t disk_budget,
                                           std::stop_token cancel);

// Length, depth, the relative path rules, and no data in a directory. Readers call it on every
// entry before any data is read.
Status check_entry_path_depth(const ArchiveEntry& entry);
// A directory entry such as ".", "./" or ".//.": the archive's own root.
bool is_root_dir_entry(const ArchiveEntry& entry);
// Every "\" as "/".
std::string normalize_entry_path(std::string_view path);

// Sizes the path index once for `entries` more entries, each of which adds at least its own record.
void reserve_index_records(ArchiveCatalog& catalog, std::size_t entries);

// The per-entry consumer: checks the entry, reads its data from `data` to the end and records it.
Status check_metadata_budget(ArchiveCatalog& catalog, const ArchiveEntry& entry, ByteReader& data);

// The bytes archive work may still write on the volume of `path`: the free space available to
// this user less a reserve of the larger of 1/20 of it and 64 MiB.
Result<std::uint64_t> available_disk_budget(std::string_view path);
std::uint64_t disk_budget_from_free(std::uint64_t free);
// available_disk_budget of the path's parent, or of "." when there is none.
Result<std::uint64_t> parent_disk_budget(std::string_view path);

// The free bytes available to the user on the volume of `path`.
Result<std::uint64_t> free_bytes_of(std::string_view path);

#ifdef VLM_TEST_BUILD
// Tests replace the free-space measure to run out of disk on purpose.
void set_free_bytes_override_for_tests(std::optional<std::uint64_t> free);
#endif

// Unicode lower case of a text (invalid UTF-8 sequences become U+FFFD).
std::string lower_unicode(std::string_view text);

// Messages shared by several readers.
inline constexpr std::string_view kSizeOverflow = "归档大小溢出";
inline constexpr std::string_view kDeclaredOverDisk = "声明解压大小超过可用磁盘预算";
inline constexpr std::string_view kSpecialEntry = "链接、设备或特殊条目被拒绝: ";
inline constexpr std::string_view kRereadBudgetSpent = "归档压缩数据重复读取超过字节预算";
inline constexpr std::string_view kOffsetOutOfRange = "归档数据偏移超出文件范围";
AppError disk_space_error(std::uint64_t needed, std::uint64_t available);

}  // namespace vlm::archive
