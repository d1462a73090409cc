/*
 * Turns archive entries, one at a time, into catalogue records and charges them to budgets that
 * run through the whole read. check_metadata_budget drives the work: it checks the path and
 * declared size, claims the path in the index, then has copy_entry_data pull the bytes into a sink
 * that discards, keeps or stores them. Budgets, index and copy buffer live in ArchiveCatalog and
 * carry over from entry to entry. After an error, earlier charges and index records stay in place,
 * but the failed entry is not added to the entry list.
 */
#include "files/archive/catalog.hpp"

#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/paths/paths.hpp"
#include "core/platform/fd_io.hpp"
#include "core/platform/io_events.hpp"
#include "core/util/digest.hpp"
#include "core/util/digest_pipeline.hpp"
#include "core/util/program_stop.hpp"
#include "core/util/unicode_text.hpp"
#include "core/util/utf8.hpp"

namespace vlm::archive {

std::string_view archive_kind_text(ArchiveKind kind) {
  switch (kind) {
    case ArchiveKind::Zip: return "zip";
    case ArchiveKind::SevenZ: return "7z";
    case ArchiveKind::Rar: return "rar";
    case ArchiveKind::Tar: return "tar";
  }
  return "zip";
}

void to_json(nlohmann::ordered_json& out, const ArchiveEntry& entry) {
  // Replaces whatever out held; ordered_json then keeps the keys in the order they are added.
  out = nlohmann::ordered_json::object();
  out["path"] = entry.path;
  out["is_dir"] = entry.is_dir;
  out["size"] = entry.size;
  out["compressed_size"] = entry.compressed_size;
}

AppError disk_space_error(std::uint64_t needed, std::uint64_t available) {
  return AppError::invalid(fmt::format("磁盘空间不足：需要 {} 字节，可用 {} 字节", needed, available));
}

// Loops because one read may deliver less than was asked for. An empty buffer succeeds without
// touching the reader.
Status read_exact(ByteReader& reader, std::span<std::uint8_t> buffer) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    auto n = reader.read(buffer.subspan(done));
    if (!n) return fail(n.error());
    if (*n == 0) return fail(AppError::io("unexpected end of file", "unexpected end of file"));
    done += *n;
  }
  return {};
}

// Reports the end once the allowance is spent, whatever the inner reader still holds. If the inner
// reader ends sooner, this returns 0 with left() still above zero, so a caller can tell a short
// stream from a full one.
Result<std::size_t> LimitedReader::read(std::span<std::uint8_t> buffer) {
  if (left_ == 0 || buffer.empty()) return 0;
  if (buffer.size() > left_) buffer = buffer.first(static_cast<std::size_t>(left_));
  auto n = inner_.read(buffer);
  if (!n) return n;
  left_ -= *n;
  return n;
}

namespace {

#ifdef VLM_TEST_BUILD
// Replaces the statvfs figure in free_bytes_of, so the reserve is still taken off it.
std::optional<std::uint64_t> g_free_override;
#endif

}  // namespace

// Invalid sequences become U+FFFD on the way in, so the key is always text.
std::string lower_unicode(std::string_view text) { return util::lower_case_full(text); }

namespace {

// Unsigned subtraction that stops at 0: sub_floor(3, 5) is 0, where 3 - 5 would wrap to a huge
// budget.
std::uint64_t sub_floor(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// A refused charge leaves the balance as it was; a charge equal to the balance is accepted.
Status charge_metadata(ArchiveBudget& budget, std::uint64_t need) {
  if (need > budget.metadata_budget) return fail(AppError::unsafe_archive("归档路径与索引超过可用元数据预算"));
  budget.metadata_budget -= need;
  return {};
}

// Keeps the smaller of the old and a fresh measurement.
Status remeasure(StagingGauge& gauge) {
  auto fresh = available_disk_budget(gauge.path);
  if (!fresh) return fail(fresh.error());
  gauge.free = std::min(gauge.free, *fresh);
  gauge.countdown = kRemeasureInterval;
  return {};
}

// Walks the path from its first component down: "a/b.txt" looks up "a", then "a/b.txt". Each new
// part is stored under its lower-cased key with its own spelling, which exposes names that differ
// only in case.
Status index_entry_path(ArchiveCatalog& catalog, const std::string& p, bool is_dir) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = p.find('/', start);
    const bool whole = slash == std::string::npos;
    const std::string part = whole ? p : p.substr(0, slash);
    const bool part_is_dir = whole ? is_dir : true;
    std::string key = lower_unicode(part);
    auto found = catalog.path_index.find(key);
    if (found != catalog.path_index.end()) {
      // A known key is accepted only when both sides are directories spelled alike. "a/x" and
      // "a/y" can share "a", but "A/y" after "a/x", a file listed twice, or "f/x" after a file "f"
      // is a conflict.
      if (!(found->second.original == part && found->second.is_dir && part_is_dir)) {
        return fail(AppError::unsafe_archive("条目路径冲突: " + p));
      }
    } else {
      // Paid before the record is made: a new "a" costs 1 + 1 + 128 = 130 bytes.
      if (auto s = charge_metadata(catalog.budget, key.size() + part.size() + 128); !s) return s;
      if (catalog.budget.staging) {
        auto& gauge = *catalog.budget.staging;
        // Each new record also costs 4,096 bytes of the gauge, so even empty files and folders use
        // up staging space. Free space is measured again first if this charge would exhaust the
        // countdown.
        if (gauge.countdown <= kIndexRecordDiskCost) {
          if (auto s = remeasure(gauge); !s) return s;
        }
        if (gauge.free < kIndexRecordDiskCost) return fail(disk_space_error(kIndexRecordDiskCost, gauge.free));
        gauge.free -= kIndexRecordDiskCost;
        gauge.countdown = sub_floor(gauge.countdown, kIndexRecordDiskCost);
      }
      catalog.path_index.emplace(std::move(key), IndexRecord{part, part_is_dir});
    }
    if (whole) return {};
    start = slash + 1;
  }
}

// Where an entry's bytes go.
class Sink {
 public:
  virtual ~Sink() = default;
  // Receives chunks in stream order, already checked against the declared size and disk budget.
  // The span points into the shared copy buffer, which the next read overwrites.
  virtual Status write(std::span<const std::uint8_t> bytes) = 0;
};

class DiscardSink final : public Sink {
 public:
  Status write(std::span<const std::uint8_t>) override { return {}; }
};

// Hashes the whole entry but keeps only its first keep_ bytes; with a limit of 0 it yields a
// digest alone.
class MemorySink final : public Sink {
 public:
  MemorySink(std::uint64_t keep, ArchiveCatalog& catalog, std::uint64_t size) : keep_(keep), digest_(size, catalog.hasher) {}
  Status write(std::span<const std::uint8_t> bytes) override {
    digest_.update(bytes);
    if (content_.size() < keep_) {
      // With a limit of 70,000, a first chunk of 65,536 bytes is kept whole and a full second one
      // adds 4,464.
      const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(keep_ - content_.size(), bytes.size()));
      content_.append(reinterpret_cast<const char*>(bytes.data()), take);
    }
    return {};
  }
  std::string digest_hex() { return digest_.finish_hex(); }
  std::string& content() { return content_; }

 private:
  std::uint64_t keep_;
  std::string content_;
  util::SizedSha256 digest_;  // a large entry on the catalogue's helper thread, beside its copy
};

// Charges each chunk to the gauge, writes it, then hashes it. The descriptor is borrowed:
// check_metadata_budget opens the file and closes it after the copy.
class StagingSink final : public Sink {
 public:
  StagingSink(int fd, StagingGauge& gauge, ArchiveCatalog& catalog, std::uint64_t size)
      : fd_(fd), gauge_(gauge), digest_(size, catalog.hasher) {}
  Status write(std::span<const std::uint8_t> bytes) override {
    const std::uint64_t n = bytes.size();
    // From a fresh countdown of 33,554,432, full chunks of 65,536 bytes bring a new measurement
    // just before the 512th is written.
    if (n >= gauge_.countdown) {
      if (auto s = remeasure(gauge_); !s) return s;
    }
    if (gauge_.free < n) return fail(disk_space_error(n, gauge_.free));
    gauge_.free -= n;
    gauge_.countdown = sub_floor(gauge_.countdown, n);
    if (auto s = platform::write_all(fd_, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())); !s) {
      return s;
    }
    digest_.update(bytes);
    return {};
  }
  std::string digest_hex() { return digest_.finish_hex(); }

 private:
  int fd_;
  StagingGauge& gauge_;
  util::SizedSha256 digest_;  // a large entry on the catalogue's helper thread, beside its copy
};

// Reads until the reader reports its end, not until the declared size is reached, so entries that
// are too long and too short both fail. Bytes added to unpacked_total are not given back on
// failure.
Status copy_entry_data(ByteReader& data, Sink& sink, const std::string& path, std::uint64_t declared,
                       ArchiveCatalog& catalog) {
  std::uint64_t copied = 0;
  // One buffer for every entry of the read: allocating and clearing 64 KiB per entry costs more
  // than a small entry's own bytes.
  auto& buffer = catalog.copy_buffer;
  if (buffer.size() < kEntryCopyChunk) buffer.resize(kEntryCopyChunk);
  auto& budget = catalog.budget;
  for (;;) {
    const std::uint64_t remaining = std::min(sub_floor(declared, copied),
                                             sub_floor(budget.disk_budget, budget.unpacked_total));
    // The extra byte exposes surplus data. With ample budget, an entry declared as 10 bytes asks
    // for 11; once 10 have come it asks for 1, where 0 bytes means a proper end and 1 byte fails
    // the entry.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining + 1, kEntryCopyChunk));
    if (util::job_stopping(catalog.cancel)) return fail(AppError::cancelled());
    Result<std::size_t> n = 0;
    for (;;) {
      n = data.read(std::span(buffer.data(), want));
      if (n || n.error().os_kind() != "interrupted") break;
    }
    if (!n) {
      // Cancellation keeps its own kind; other reader errors become unsafe-archive errors that
      // name the entry.
      if (n.error().kind() == ErrorKind::Cancelled) return fail(n.error());
      const std::string text = n.error().text().empty() ? n.error().display() : n.error().text();
      return fail(AppError::unsafe_archive(fmt::format("{} 读取失败: {}", path, text)));
    }
    if (*n == 0) break;
    if (*n > remaining) {
      return fail(AppError::unsafe_archive(fmt::format("{} 实际读取超过声明大小或可用磁盘预算", path)));
    }
    budget.unpacked_total += *n;
    copied += *n;
    if (auto s = sink.write(std::span<const std::uint8_t>(buffer.data(), *n)); !s) {
      if (s.error().kind() == ErrorKind::Io || s.error().kind() == ErrorKind::Invalid) return s;
      return fail(AppError::io(s.error().text()));
    }
  }
  if (copied != declared) return fail(AppError::unsafe_archive(fmt::format("{} 实际大小与声明不符", path)));
  return {};
}

// Counts both slashes because the path is still as the archive stored it.
std::size_t count_separators(std::string_view path) {
  std::size_t n = 0;
  for (char c : path) n += (c == '/' || c == '\\') ? 1 : 0;
  return n;
}

}  // namespace

#ifdef VLM_TEST_BUILD
void set_free_bytes_override_for_tests(std::optional<std::uint64_t> free) { g_free_override = free; }
#endif

Result<std::uint64_t> free_bytes_of(std::string_view path) {
#ifdef VLM_TEST_BUILD
  if (g_free_override) return *g_free_override;
#endif
  struct statvfs st {};
  const std::string text(path.empty() ? "." : path);
  if (::statvfs(text.c_str(), &st) != 0) return fail(AppError::io_from_errno(errno, "statvfs " + text));
  std::uint64_t bytes = 0;
  // f_bavail counts blocks of f_frsize bytes; a product too large for 64 bits becomes the largest
  // value instead of wrapping.
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(st.f_bavail), static_cast<std::uint64_t>(st.f_frsize), &bytes)) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return bytes;
}

// Below 1,342,177,280 free bytes the fixed 64 MiB is the larger reserve. With 2,000,000,000 free,
// the reserve is 100,000,000 and the budget 1,900,000,000; with 50,000,000 free, the budget is 0.
std::uint64_t disk_budget_from_free(std::uint64_t free) {
  const std::uint64_t reserve = std::max<std::uint64_t>(free / 20, 67'108'864);
  return sub_floor(free, reserve);
}

Result<std::uint64_t> available_disk_budget(std::string_view path) {
  auto free = free_bytes_of(path);
  if (!free) return free;
  return disk_budget_from_free(*free);
}

Result<std::uint64_t> parent_disk_budget(std::string_view path) {
  const std::filesystem::path p(path);
  const auto parent = p.parent_path();
  return available_disk_budget(parent.empty() ? std::string(".") : parent.string());
}

Result<ArchiveCatalog> new_archive_catalog(std::optional<safe_fs::HeldDirectory> staging, std::uint64_t disk_budget,
                                           std::stop_token cancel) {
  ArchiveCatalog catalog;
  catalog.cancel = std::move(cancel);
  catalog.budget.disk_budget = disk_budget;
  if (staging) {
    auto free = available_disk_budget(staging->path);
    if (!free) return fail(free.error());
    // Reads the path before the move below hands the directory over. The gauge and catalog.staging
    // are set together, which check_metadata_budget relies on when it dereferences budget.staging.
    catalog.budget.staging = StagingGauge{staging->path, *free, kRemeasureInterval};
    catalog.staging = std::move(staging);
  }
  return catalog;
}

// Every piece between slashes must be empty or ".": "./" splits into "." and "" and passes, while
// "./a" stops at "a". An absolute path is not the root entry.
bool is_root_dir_entry(const ArchiveEntry& entry) {
  if (!entry.is_dir || entry.path.empty()) return false;
  const std::string p = normalize_entry_path(entry.path);
  if (p.front() == '/') return false;
  std::size_t start = 0;
  while (start <= p.size()) {
    std::size_t end = p.find('/', start);
    if (end == std::string::npos) end = p.size();
    const std::string_view piece(p.data() + start, end - start);
    if (!piece.empty() && piece != ".") return false;
    start = end + 1;
  }
  return true;
}

std::string normalize_entry_path(std::string_view path) {
  std::string out(path);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

// The length limit is in bytes, and 127 separators allow 128 components. Root entries skip the
// relative path rules but not the limits or the ban on data.
Status check_entry_path_depth(const ArchiveEntry& entry) {
  if (entry.path.size() > kLongestEntryPath || count_separators(entry.path) > kMostSeparators) {
    return fail(AppError::unsafe_archive("归档条目路径过长或层级过深"));
  }
  if (!is_root_dir_entry(entry)) {
    auto checked = paths::validate_relative_path_string(entry.path);
    if (!checked) return fail(checked.error());
  }
  if (entry.is_dir && entry.size != 0) return fail(AppError::unsafe_archive("目录包含数据: " + entry.path));
  return {};
}

void reserve_index_records(ArchiveCatalog& catalog, std::size_t entries) {
  // reserve takes a total, not an increment, so the current size is added.
  catalog.path_index.reserve(catalog.path_index.size() + entries);
}

// The order matters: path and size checks precede indexing, and indexing precedes creating
// anything, so a colliding entry touches nothing in the staging folder. The reader must deliver
// this entry's bytes alone and then end.
Status check_metadata_budget(ArchiveCatalog& catalog, const ArchiveEntry& entry, ByteReader& data) {
  if (util::job_stopping(catalog.cancel)) return fail(AppError::cancelled());
  if (auto s = check_entry_path_depth(entry); !s) return s;
  auto& budget = catalog.budget;
  // A 10-byte path costs 3 × 10 + 192 = 222 bytes.
  if (auto s = charge_metadata(budget, 3 * static_cast<std::uint64_t>(entry.path.size()) + 192); !s) return s;
  if (entry.size > sub_floor(budget.disk_budget, budget.unpacked_total)) {
    return fail(AppError::unsafe_archive(std::string(kDeclaredOverDisk)));
  }
  if (budget.staging && entry.size > budget.staging->free) return fail(disk_space_error(entry.size, budget.staging->free));

  // The root is listed but not indexed or created; the copy only proves that it holds no data.
  if (is_root_dir_entry(entry)) {
    DiscardSink sink;
    if (auto s = copy_entry_data(data, sink, entry.path, entry.size, catalog); !s) return s;
    catalog.entries.push_back(entry);
    return {};
  }

  // The stored path itself passed validate_relative_path_text in check_entry_path_depth above.
  auto second = paths::validate_relative_path_string(normalize_entry_path(entry.path));
  if (!second) return fail(second.error());
  const std::string p = std::move(*second);
  if (auto s = index_entry_path(catalog, p, entry.is_dir); !s) return s;

  // For files, requested members take precedence over staging: with the map set, even if empty,
  // every file is hashed in memory and none is written to disk.
  if (catalog.requested_members && !entry.is_dir) {
    const auto found = catalog.requested_members->find(p);
    const std::uint64_t keep = found == catalog.requested_members->end() ? 0 : found->second;
    if (auto s = charge_metadata(budget, p.size() + 128); !s) return s;
    MemorySink sink(keep, catalog, entry.size);
    if (auto s = copy_entry_data(data, sink, entry.path, entry.size, catalog); !s) return s;
    catalog.digests.push_back(ArchiveFileDigest{p, sink.digest_hex()});
    if (found != catalog.requested_members->end()) {
      // Must be worked out before the move below takes the content.
      const bool truncated = sink.content().size() < entry.size;
      catalog.retained_members[p] = RetainedMember{std::move(sink.content()), truncated};
    }
  } else if (catalog.staging && entry.is_dir) {
    if (auto s = safe_fs::create_dir_path_in(*catalog.staging, p); !s) return s;
    DiscardSink sink;
    if (auto s = copy_entry_data(data, sink, entry.path, entry.size, catalog); !s) return s;
  } else if (catalog.staging) {
    auto file = safe_fs::create_file_in_dir(*catalog.staging, p);
    if (!file) return fail(file.error());
    StagingSink sink(file->get(), *budget.staging, catalog, entry.size);
    if (auto s = copy_entry_data(data, sink, entry.path, entry.size, catalog); !s) return s;
    const std::string full = (std::filesystem::path(catalog.staging->path) / p).string();
    platform::note_io_change(platform::IoChange::Write, file->get(), {});
    // Some write errors surface only at close, so the digest is recorded after it succeeds.
    if (auto s = platform::close_checked(*file, full); !s) return s;
    catalog.digests.push_back(ArchiveFileDigest{full, sink.digest_hex()});
  } else {
    DiscardSink sink;
    if (auto s = copy_entry_data(data, sink, entry.path, entry.size, catalog); !s) return s;
  }
  catalog.entries.push_back(entry);
  return {};
}

}  // namespace vlm::archive
