/*
 * Reads ZIP archives from the central directory outward and accepts one only if its structures
 * agree with each other. locate_directory finds the end records, bounds the directory and walks it
 * once; parse_directory then turns the same memory copy into CdEntry values without further bounds
 * checks, so it must run second. read_zip_catalog checks names, modes, ranges and declared sizes
 * of all entries before it decodes the first one. check_runtime_archive_links uses the same
 * parsing but writes the content to a destination folder. Entries share one BudgetedReader and its
 * position, so they are opened and read one at a time.
 */
#include "files/archive/zip_reader.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "core/paths/paths.hpp"
#include "core/platform/fd_io.hpp"
#include "core/safe_fs/file_ops.hpp"
#include "core/util/utf8.hpp"
#include "files/archive/codecs.hpp"

namespace vlm::archive {

namespace {

// These are compared with the result of u32, so each constant is the little-endian value of four
// bytes in the file.
constexpr std::uint32_t kEndSig = 0x06054b50;
constexpr std::uint32_t kLocatorSig = 0x07064b50;
constexpr std::uint32_t kZip64EndSig = 0x06064b50;
constexpr std::uint32_t kCentralSig = 0x02014b50;
constexpr std::uint32_t kLocalSig = 0x04034b50;
// The end record has 22 fixed bytes and a comment of at most 65535, and 22 + 65535 = 65557, so a
// record that closes the file must start inside this window.
constexpr std::uint64_t kEndWindow = 65'557;
constexpr std::uint64_t kMaxDirectory = 33'554'432;
// Work is counted as 512 per entry plus the directory's size. 100000 entries in 5000000 bytes make
// 56200000 and pass; 262144 entries reach the limit before their bytes are added.
constexpr std::uint64_t kMaxDirectoryWork = 134'217'728;

// Indexed by the byte minus 0x80; bytes below 0x80 do not use the table.
const char16_t kCp437High[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4,
    0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5,
    0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC,
    0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557,
    0x255D, 0x255C, 0x255B, 0x2510, 0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569,
    0x2566, 0x2560, 0x2550, 0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518,
    0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6,
    0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0};

std::uint16_t u16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t u32(const std::uint8_t* p) {
  // Each byte is widened before its shift, because a byte promoted to int and shifted by 24 could
  // run into the sign bit.
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint64_t u64(const std::uint8_t* p) { return u32(p) | (static_cast<std::uint64_t>(u32(p + 4)) << 32); }

AppError bad_directory() { return AppError::unsafe_archive("无效或不受支持的 ZIP 中央目录"); }
// Cancellation must keep its kind so that callers can tell it from a bad archive; other errors
// become unsafe-archive errors.
AppError reader_error(const AppError& e) {
  if (e.kind() == ErrorKind::Cancelled) return e;
  return AppError::unsafe_archive(e.text().empty() ? e.display() : e.text());
}

// One central directory record as the directory parse reports it.
struct CdEntry {
  // The name as stored, not yet text: duplicates are judged on these bytes, and zip_name_text
  // makes the path.
  std::string raw_name;
  std::uint16_t made_by = 0;
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint32_t crc = 0;
  std::uint64_t packed = 0;
  std::uint64_t unpacked = 0;
  std::uint64_t local_offset = 0;  // absolute
  std::uint32_t external = 0;
};

// start is the directory's absolute position. prefix is the number of bytes in front of the
// archive, which its recorded offsets do not count. tail holds everything from start to the end of
// the file.
struct DirectoryLayout {
  std::uint64_t count = 0;
  std::uint64_t start = 0;   // B
  std::uint64_t prefix = 0;  // P
  std::vector<std::uint8_t> tail;
};

Result<std::vector<std::uint8_t>> read_bytes_at(BudgetedReader& reader, std::uint64_t offset, std::uint64_t count) {
  // The buffer is allocated before anything is read, so callers must bound count first.
  std::vector<std::uint8_t> out(static_cast<std::size_t>(count));
  if (auto s = reader.read_at(offset, out); !s) return fail(s.error());
  return out;
}

// Steps 1 to 9: the end records, the directory's place and size, the tail and its walk.
Result<DirectoryLayout> locate_directory(BudgetedReader& reader) {
  const std::uint64_t length = reader.length();
  const std::uint64_t w = std::min(length, kEndWindow);
  auto window = read_bytes_at(reader, length - w, w);
  if (!window) return fail(window.error());
  // Without this test, w - 4 in the loop below would wrap for a file shorter than four bytes.
  if (length < 4) return fail(bad_directory());
  std::optional<std::uint64_t> found;
  // Runs from the last possible position down to 0, so the match nearest the end of the file wins.
  for (std::uint64_t s = w - 4 + 1; s-- > 0;) {
    const std::uint8_t* p = window->data() + s;
    if (u32(p) != kEndSig || s + 22 > w) continue;
    // The comment must reach exactly to the end of the file. A signature whose comment length does
    // not fit is passed over here, but the scan of the tail below still refuses it.
    if (u16(p + 20) == w - s - 22) {
      found = s;
      break;
    }
  }
  if (!found) return fail(bad_directory());
  const std::uint64_t s = *found;
  const std::uint8_t* end = window->data() + s;
  const std::uint64_t e = length - w + s;
  // Disk numbers must be 0, and the entry count for this disk must equal the total, so split
  // archives stop here.
  if (u16(end + 4) != 0 || u16(end + 6) != 0 || u16(end + 8) != u16(end + 10)) return fail(bad_directory());

  bool zip64 = false;
  std::vector<std::uint8_t> locator, record;
  std::uint64_t count = 0, size = 0, offset = 0, dir_end = 0;
  // A ZIP64 locator takes the 20 bytes right before the end record. If it is there, count, size
  // and offset come from the ZIP64 record and the classic values are ignored.
  if (e >= 20) {
    auto loc = read_bytes_at(reader, e - 20, 20);
    if (!loc) return fail(loc.error());
    if (u32(loc->data()) == kLocatorSig) {
      zip64 = true;
      locator = std::move(*loc);
      if (u32(locator.data() + 4) != 0 || u32(locator.data() + 16) != 1) return fail(bad_directory());
      const std::uint64_t z = u64(locator.data() + 8);
      std::uint64_t z_end = 0;
      // The 56 fixed bytes of the record must end before the locator; the checked addition keeps a
      // huge z from wrapping past that test.
      if (__builtin_add_overflow(z, 56, &z_end) || z_end > e - 20) return fail(bad_directory());
      auto rec = read_bytes_at(reader, z, 56);
      if (!rec) return fail(rec.error());
      record = std::move(*rec);
      const std::uint8_t* r = record.data();
      const std::uint64_t record_size = u64(r + 4);
      if (u32(r) != kZip64EndSig || record_size < 44 || record_size > 65'536) return fail(bad_directory());
      // The size field leaves out the first 12 bytes, hence the minimum of 44 for a 56-byte
      // record. Record and locator must meet the end record without a gap: with e = 1000 and
      // record_size = 44, z must be 1000 - 20 - 56 = 924.
      if (z + 12 + record_size + 20 != e) return fail(bad_directory());
      if (u32(r + 16) != 0 || u32(r + 20) != 0 || u64(r + 24) != u64(r + 32)) return fail(bad_directory());
      count = u64(r + 32);
      size = u64(r + 40);
      offset = u64(r + 48);
      dir_end = z;
    }
  }
  if (!zip64) {
    count = u16(end + 10);
    size = u32(end + 12);
    offset = u32(end + 16);
    dir_end = e;
  }
  // A directory record takes at least 46 bytes, so this ties count to size before count is used
  // for any allocation.
  if (size > dir_end || count > size / 46) return fail(bad_directory());
  const std::uint64_t b = dir_end - size;
  // The directory's real start is worked out backward from its end. If it starts at 6000 while
  // offset says 5000, 1000 bytes stand in front of the archive and prefix is 1000. With ZIP64 no
  // such prefix is accepted, since z was already used as an absolute position.
  if (b < offset || (zip64 && b != offset)) return fail(bad_directory());
  const std::uint64_t prefix = b - offset;
  std::uint64_t work = 0;
  if (__builtin_mul_overflow(count, 512, &work) || __builtin_add_overflow(work, size, &work)) {
    // An overflowing sum is set to the maximum so that the limit below refuses it.
    work = std::numeric_limits<std::uint64_t>::max();
  }
  if (size > kMaxDirectory || work > kMaxDirectoryWork) {
    return fail(AppError::unsafe_archive("ZIP 中央目录超过安全元数据预算"));
  }

  // This allocation must come after the limits above: size is now at most 32 MiB, and the end
  // records and the comment add little more.
  auto tail = read_bytes_at(reader, b, length - b);
  if (!tail) return fail(tail.error());
  const std::uint64_t end_at = e - b;
  // These bytes were read once already. Comparing both reads refuses a file that changed in
  // between, and the same goes for the ZIP64 records below.
  if (!std::equal(window->begin() + static_cast<std::ptrdiff_t>(s), window->end(),
                  tail->begin() + static_cast<std::ptrdiff_t>(end_at))) {
    return fail(bad_directory());
  }
  if (zip64) {
    if (!std::equal(record.begin(), record.end(), tail->begin() + static_cast<std::ptrdiff_t>(size)) ||
        !std::equal(locator.begin(), locator.end(), tail->begin() + static_cast<std::ptrdiff_t>(end_at - 20))) {
      return fail(bad_directory());
    }
  }
  // Each end signature may stand only at the place already found. The scan covers names, extra
  // fields and comments too, so an archive that holds these four bytes there by chance is also
  // refused.
  for (std::uint64_t i = 0; i + 4 <= tail->size(); ++i) {
    const std::uint32_t v = u32(tail->data() + i);
    if (v == kEndSig && i != end_at) return fail(bad_directory());
    if (v == kZip64EndSig && !(zip64 && i == size)) return fail(bad_directory());
  }
  // The records must fill size exactly. parse_directory relies on this walk when it reads names
  // and extra fields without testing bounds.
  std::uint64_t pos = 0, remaining = size;
  for (std::uint64_t i = 0; i < count; ++i) {
    if (remaining < 46) return fail(bad_directory());
    const std::uint8_t* h = tail->data() + pos;
    if (u32(h) != kCentralSig) return fail(bad_directory());
    const std::uint64_t header = 46ull + u16(h + 28) + u16(h + 30) + u16(h + 32);
    if (header > remaining) return fail(bad_directory());
    pos += header;
    remaining -= header;
  }
  if (remaining != 0) return fail(bad_directory());
  return DirectoryLayout{count, b, prefix, std::move(*tail)};
}

// The directory parse proper, from the memory copy (step 10).
Result<std::vector<CdEntry>> parse_directory(const DirectoryLayout& layout) {
  std::vector<CdEntry> out;
  out.reserve(static_cast<std::size_t>(layout.count));
  std::uint64_t pos = 0;
  for (std::uint64_t i = 0; i < layout.count; ++i) {
    const std::uint8_t* h = layout.tail.data() + pos;
    CdEntry entry;
    entry.made_by = u16(h + 4);
    entry.flags = u16(h + 8);
    entry.method = u16(h + 10);
    entry.crc = u32(h + 16);
    std::uint64_t packed = u32(h + 20);
    std::uint64_t unpacked = u32(h + 24);
    const std::uint16_t name_len = u16(h + 28);
    const std::uint16_t extra_len = u16(h + 30);
    const std::uint16_t comment_len = u16(h + 32);
    std::uint64_t disk = u16(h + 34);
    entry.external = u32(h + 38);
    std::uint64_t local = u32(h + 42);
    entry.raw_name.assign(reinterpret_cast<const char*>(h + 46), name_len);
    // ZIP64 extended information: the fields whose classic value is saturated, in this order.
    const std::uint8_t* extra = h + 46 + name_len;
    std::size_t at = 0;
    // Each record has a 4-byte header with id and length, and a length that passes the end of the
    // block is an error. Ids other than 0x0001 are skipped.
    while (at + 4 <= extra_len) {
      const std::uint16_t id = u16(extra + at);
      const std::uint16_t len = u16(extra + at + 2);
      if (at + 4 + len > extra_len) return fail(AppError::unsafe_archive("ZIP extra field runs past its header"));
      if (id == 0x0001) {
        const std::uint8_t* d = extra + at + 4;
        std::size_t used = 0;
        auto take64 = [&](std::uint64_t& value) -> bool {
          if (used + 8 > len) return false;
          value = u64(d + used);
          used += 8;
          return true;
        };
        // Only saturated fields are present, packed together. If both sizes are 0xFFFFFFFF and the
        // offset is not, unpacked is read at 0, packed at 8, and 16 bytes are enough. Changing the
        // order of these tests would mix up the values.
        if (unpacked == 0xFFFFFFFF && !take64(unpacked)) return fail(AppError::unsafe_archive("invalid ZIP64 extra field"));
        if (packed == 0xFFFFFFFF && !take64(packed)) return fail(AppError::unsafe_archive("invalid ZIP64 extra field"));
        if (local == 0xFFFFFFFF && !take64(local)) return fail(AppError::unsafe_archive("invalid ZIP64 extra field"));
        if (disk == 0xFFFF) {
          if (used + 4 > len) return fail(AppError::unsafe_archive("invalid ZIP64 extra field"));
          disk = u32(d + used);
        }
      }
      at += 4u + len;
    }
    // Tested after the extra field, because a classic value of 0xFFFF may stand for a real disk
    // number of 0 stored there.
    if (disk != 0) return fail(AppError::unsafe_archive("multi-disk ZIP archives are not supported"));
    entry.packed = packed;
    entry.unpacked = unpacked;
    // Recorded offsets count from the start of the archive, so the prefix makes them absolute:
    // offset 0 with a prefix of 1000 becomes 1000.
    if (__builtin_add_overflow(local, layout.prefix, &entry.local_offset)) {
      return fail(AppError::unsafe_archive("ZIP local header offset overflows"));
    }
    out.push_back(std::move(entry));
    pos += 46ull + name_len + extra_len + comment_len;
  }
  return out;
}

Result<std::uint64_t> local_data_start(BudgetedReader& reader, const CdEntry& entry) {
  std::uint8_t header[30];
  if (auto s = reader.read_at(entry.local_offset, header); !s) return fail(reader_error(s.error()));
  if (u32(header) != kLocalSig) return fail(AppError::unsafe_archive("invalid local file header signature"));
  std::uint64_t start = 0;
  // The lengths come from the local header, because its extra field may differ from the one in the
  // directory. A header at 1000 with a 9-byte name and 20 extra bytes puts the data at 1059.
  if (__builtin_add_overflow(entry.local_offset, 30ull + u16(header + 26) + u16(header + 28), &start)) {
    return fail(AppError::unsafe_archive("ZIP local header offset overflows"));
  }
  return start;
}

std::optional<std::uint32_t> unix_mode_of(const CdEntry& entry) {
  const std::uint32_t attrs = entry.external;
  // No attributes means no known mode, and callers then skip their checks of the file type.
  if (attrs == 0) return std::nullopt;
  const std::uint8_t host = static_cast<std::uint8_t>(entry.made_by >> 8);
  if (host == 0) {
    // Host 0 has no Unix mode, so one is built from the DOS bits: 0x10 marks a folder and 0x01
    // read-only, which turns 0100664 into 0100444.
    std::uint32_t mode = (attrs & 0x10) != 0 ? 040775 : 0100664;
    if ((attrs & 0x01) != 0) mode &= 0140555;
    return mode;
  }
  // The mode sits in the upper half. The mask keeps the file type and the rwx bits and drops
  // setuid, setgid and sticky.
  if (host == 3) return (attrs >> 16) & 0xF1FF;
  if (attrs > 0xFFFF) return (attrs >> 16) & 0xF1FF;
  return std::nullopt;
}

bool ends_with_separator(std::string_view path) { return !path.empty() && (path.back() == '/' || path.back() == '\\'); }

// A reader of one entry's unpacked content, positioned at its data.
struct OpenEntry {
  // Each reader pulls from the one before it: raw, then decoder if there is one, then checked.
  // They live on the heap, so their addresses hold when OpenEntry is moved, and members are
  // destroyed in reverse order, the outermost reader first.
  std::unique_ptr<LimitedReader> raw;
  std::unique_ptr<ByteReader> decoder;
  std::unique_ptr<Crc32Reader> checked;
};

Result<OpenEntry> open_entry(BudgetedReader& reader, const CdEntry& entry, std::uint64_t data_start) {
  if ((entry.flags & 0x0001) != 0) return fail(AppError::unsafe_archive("encrypted ZIP entry: a password is required"));
  auto at = reader.seek(BudgetedReader::From::Start, static_cast<std::int64_t>(data_start));
  if (!at) return fail(reader_error(at.error()));
  OpenEntry open;
  // The decoder sees only the packed bytes of this entry and cannot read on into the next one.
  open.raw = std::make_unique<LimitedReader>(reader, entry.packed);
  ByteReader* content = open.raw.get();
  switch (entry.method) {
    case 0: break;
    case 8: open.decoder = make_inflate_reader(*open.raw, InflateFormat::Raw, false, 32 * 1024); break;
    case 12: open.decoder = make_bzip2_reader(*open.raw, false, 8 * 1024); break;
    case 93: open.decoder = make_zstd_reader(*open.raw); break;
    default: return fail(AppError::unsafe_archive(fmt::format("unsupported ZIP compression method {}", entry.method)));
  }
  // A stored entry has no decoder, so the checksum reader then sits directly on raw.
  if (open.decoder) content = open.decoder.get();
  open.checked = std::make_unique<Crc32Reader>(*content, entry.crc);
  return open;
}

}  // namespace

std::string zip_name_text(std::string_view raw) {
  // The text decides, not the entry's flags: valid UTF-8 is kept as it is, and other names are
  // converted byte by byte from CP437.
  if (util::is_valid_utf8(raw)) return std::string(raw);
  std::string out;
  for (unsigned char c : raw) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      util::append_utf8(out, kCp437High[c - 0x80]);
    }
  }
  return out;
}

Status read_zip_catalog(BudgetedReader& reader, ArchiveCatalog& catalog) {
  auto layout = locate_directory(reader);
  if (!layout) return fail(layout.error());
  auto parsed = parse_directory(*layout);
  if (!parsed) return fail(parsed.error());
  {
    // A name that repeats counts once, as the directory's lookup would see it.
    std::set<std::string_view> names;
    // The views point into *parsed, which must not change while the set lives.
    for (const auto& e : *parsed) names.insert(e.raw_name);
    if (names.size() != layout->count) return fail(bad_directory());
  }
  reserve_index_records(catalog, parsed->size());
  const std::uint64_t dir_start = layout->start;
  // The parsed entries hold their own copies, so up to 32 MiB can be given back before decoding
  // starts.
  layout->tail.clear();
  layout->tail.shrink_to_fit();

  struct Checked {
    ArchiveEntry entry;
    std::uint64_t data_start = 0;
  };
  std::vector<Checked> checked;
  checked.reserve(parsed->size());
  struct Range {
    std::uint64_t start, end;
  };
  std::vector<Range> ranges;
  for (const auto& cd : *parsed) {
    auto start = local_data_start(reader, cd);
    if (!start) return fail(start.error());
    ArchiveEntry entry{zip_name_text(cd.raw_name), cd.unpacked, cd.packed, false};
    entry.is_dir = ends_with_separator(entry.path);
    if (auto mode = unix_mode_of(cd)) {
      // The masks leave one file type besides none: 0x4000 for a folder, 0x8000 for a file. A
      // symbolic link with mode 0xA1FF gives 0xA1FF & 0x7000 = 0x2000 and is refused. A folder
      // mode on a name without a closing separator fails as well.
      const std::uint32_t bad = entry.is_dir ? 0xB000 : 0x7000;
      if ((*mode & bad) != 0) return fail(AppError::unsafe_archive(std::string(kSpecialEntry) + entry.path));
    }
    std::uint64_t data_end = 0;
    // Header and data must lie wholly before the directory.
    if (*start <= cd.local_offset || __builtin_add_overflow(*start, cd.packed, &data_end) || data_end > dir_start) {
      return fail(AppError::unsafe_archive("ZIP 条目超出压缩数据范围"));
    }
    // The range begins at the local header, not at the data, so one entry's data may not cover
    // another entry's header either.
    ranges.push_back({cd.local_offset, data_end});
    checked.push_back({std::move(entry), *start});
  }
  std::sort(ranges.begin(), ranges.end(),
            [](const Range& a, const Range& b) { return a.start != b.start ? a.start < b.start : a.end < b.end; });
  // After sorting, comparing neighbours is enough, because each range that passes ends no later
  // than the next one starts. Ranges 0 to 100 and 100 to 250 may touch; a second one starting at
  // 90 is refused.
  for (std::size_t i = 1; i < ranges.size(); ++i) {
    if (ranges[i - 1].end > ranges[i].start) return fail(AppError::unsafe_archive("ZIP 条目压缩数据重叠"));
  }
  // Declared sizes are summed for the whole archive first, so one that announces too much fails
  // before anything is unpacked.
  std::uint64_t total = 0;
  for (const auto& c : checked) {
    if (auto s = check_entry_path_depth(c.entry); !s) return s;
    if (__builtin_add_overflow(total, c.entry.size, &total))
      return fail(AppError::unsafe_archive(std::string(kSizeOverflow)));
    if (total > catalog.budget.disk_budget) return fail(AppError::unsafe_archive(std::string(kDeclaredOverDisk)));
  }
  // checked was filled in the order of *parsed and only ranges was sorted, so index i names the
  // same entry in both.
  for (std::size_t i = 0; i < checked.size(); ++i) {
    auto open = open_entry(reader, (*parsed)[i], checked[i].data_start);
    if (!open) return fail(open.error());
    if (auto s = check_metadata_budget(catalog, checked[i].entry, *open->checked); !s) return s;
  }
  return {};
}

// Besides refusing symbolic links this unpacks the archive below destination. Entries are written
// one after another and nothing is removed on failure, so an error can leave a partial tree
// behind. The function owns the descriptor.
Status check_runtime_archive_links(platform::UniqueFd archive, std::string_view destination) {
  struct stat st {};
  if (::fstat(archive.get(), &st) != 0) return fail(AppError::io_from_errno(errno, "stat runtime archive"));
  // BudgetedReader needs a stop token; nothing requests a stop on this source, so the run cannot
  // be cancelled.
  std::stop_source never;
  BudgetedReader reader(std::move(archive), static_cast<std::uint64_t>(st.st_size), never.get_token());
  auto layout = locate_directory(reader);
  if (!layout) return fail(layout.error());
  auto parsed = parse_directory(*layout);
  if (!parsed) return fail(parsed.error());
  const std::filesystem::path root(destination);
  for (const auto& cd : *parsed) {
    auto start = local_data_start(reader, cd);
    if (!start) return fail(start.error());
    auto open = open_entry(reader, cd, *start);
    if (!open) return fail(open.error());
    const std::string name = zip_name_text(cd.raw_name);
    // The name is turned into a path under root before anything is created for the entry.
    auto target = paths::validate_relative_path_text(root, name);
    if (!target) return fail(target.error());
    // Both bits of 0xA000 must be set, so a regular file, 0x8000, passes and a symbolic link does
    // not.
    if (auto mode = unix_mode_of(cd); mode && (*mode & 0xA000) == 0xA000) {
      return fail(AppError::unsafe_archive("内置运行时不允许包含符号链接"));
    }
    std::error_code ec;
    if (ends_with_separator(name)) {
      std::filesystem::create_directories(*target, ec);
      if (ec) return fail(AppError::io(ec.message()));
      continue;
    }
    // An archive need not list its folders, so the parent is created for each file.
    std::filesystem::create_directories(target->parent_path(), ec);
    if (ec) return fail(AppError::io(ec.message()));
    auto file = safe_fs::create_file_new(target->string());
    if (!file) return fail(file.error());
    std::vector<std::uint8_t> buffer(65'536);
    // Reading until 0 takes the whole content through Crc32Reader before the file is closed.
    for (;;) {
      auto n = open->checked->read(buffer);
      if (!n) return fail(n.error());
      if (*n == 0) break;
      if (auto s = platform::write_all(file->get(), std::string_view(reinterpret_cast<const char*>(buffer.data()), *n));
          !s) {
        return s;
      }
    }
    // A write error may show up only when the file is closed, so the result of closing counts too.
    if (auto s = platform::close_checked(*file, *target); !s) return s;
  }
  return {};
}

}  // namespace vlm::archive
