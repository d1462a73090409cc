/*
 * Reads the block headers of a RAR 4 or RAR 5 archive into a list of entries, without decoding any
 * member data. read_rar_catalog picks the format by the signature and hands one Source to
 * rar4_loop or rar5_loop, which take headers from it in file order, check their CRC and seek over
 * the packed data between them. The Source carries the shared state: position, remaining metadata
 * budget and the entries found so far. Leftover header bytes and unknown block types refuse the
 * archive instead of being passed over. Any failure gives up the whole listing, and success needs
 * an end block that finishes exactly at the given length.
 */
#include "files/archive/rar_reader.hpp"

#include <array>
#include <optional>
#include <string>

#include "core/util/utf8.hpp"
#include "files/archive/codecs.hpp"

namespace vlm::archive {

namespace {

AppError corrupt() { return AppError::unsafe_archive("RAR 归档损坏或含有不受支持的结构"); }
AppError volumes() { return AppError::unsafe_archive("不支持分卷 RAR 归档或跨卷条目"); }
AppError encrypted() { return AppError::unsafe_archive("不支持加密 RAR 归档或加密条目"); }
AppError metadata_limit() { return AppError::unsafe_archive("RAR 归档元数据超过限制"); }

constexpr std::uint64_t kRarDictionaryLimit = 134'217'728;
constexpr std::uint64_t kRarCommentLimit = 262'144;

using Bytes = std::vector<std::uint8_t>;

// The archive as both loops see it. `position` must follow the reader's own offset, so reads and
// seeks during the walk go through the methods here and not through `reader` directly.
struct Source {
  BudgetedReader& reader;
  std::uint64_t length;
  std::uint64_t position = 0;
  // One sum for the whole walk: bytes read, entries recorded and RAR 5 service data are drawn from
  // it. Packed file data is skipped without charge, so a large archive with few members stays
  // cheap.
  std::uint64_t budget = kRarMetadataBudget;
  std::vector<RarEntry> entries;

  // The end is computed with an overflow check, so a huge `n` is refused and does not wrap round
  // to a small offset. The budget is charged before the read, the position moves only after it
  // succeeds.
  Status exact(std::uint8_t* out, std::uint64_t n) {
    std::uint64_t end = 0;
    if (__builtin_add_overflow(position, n, &end) || end > length) return fail(corrupt());
    if (budget < n) return fail(metadata_limit());
    budget -= n;
    if (auto s = reader.exact(std::span(out, static_cast<std::size_t>(n))); !s) return s;
    position += n;
    return {};
  }

  // Returns `head` followed by the next `a` bytes in one buffer, because the header CRC also
  // covers bytes that were read before the header's size was known. Length and budget are checked
  // here ahead of exact, so that a false size cannot cause a large allocation.
  Result<Bytes> header_rest(const Bytes& head, std::uint64_t a) {
    std::uint64_t end = 0;
    if (__builtin_add_overflow(position, a, &end) || end > length) return fail(corrupt());
    if (budget < a) return fail(metadata_limit());
    Bytes buffer(head);
    buffer.resize(head.size() + static_cast<std::size_t>(a));
    if (auto s = exact(buffer.data() + head.size(), a); !s) return fail(s.error());
    return buffer;
  }

  Status skip(std::uint64_t n) {
    if (n == 0) return {};
    std::uint64_t target = 0;
    if (__builtin_add_overflow(position, n, &target) || target > length) return fail(corrupt());
    if (reader.cancelled()) return fail(AppError::cancelled());
    // `length` comes from the caller and reader.length() from the reader; the target must lie
    // within both.
    if (target > reader.length()) return fail(offset_out_of_range_error());
    auto at = reader.seek(BudgetedReader::From::Start, static_cast<std::int64_t>(target));
    if (!at) return fail(at.error());
    position = target;
    return {};
  }

  Status push(RarEntry entry) {
    // An entry costs a flat 112 plus its path bytes, so a path of 20 bytes takes 132. This bounds
    // the memory of the list as well as the bytes read.
    const std::uint64_t cost = 112 + entry.entry.path.size();
    if (budget < cost) return fail(metadata_limit());
    budget -= cost;
    entries.push_back(std::move(entry));
    return {};
  }
};

// A little-endian cursor over a header buffer; every take fails as corrupt when bytes run out.
struct Cursor {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t pos = 0;

  std::size_t left() const { return size - pos; }
  // `n` may be at most 8, since a larger one would shift past 64 bits; the callers here pass 1, 2
  // or 4.
  Result<std::uint64_t> fixed(std::size_t n) {
    if (left() < n) return fail(corrupt());
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v |= static_cast<std::uint64_t>(data[pos + i]) << (8 * i);
    pos += n;
    return v;
  }
  // Seven bits a byte, lowest group first, with the top bit set while more follow: 0x96 0x01 gives
  // 22 + (1 << 7) = 150. Nine bytes fill 63 bits, so the tenth may add just one more and must be 0
  // or 1.
  Result<std::uint64_t> vint() {
    std::uint64_t v = 0;
    for (int i = 0; i < 10; ++i) {
      if (left() < 1) return fail(corrupt());
      const std::uint8_t b = data[pos++];
      if (i == 9 && b > 1) return fail(corrupt());
      v |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
      if ((b & 0x80) == 0) return v;
    }
    return fail(corrupt());
  }
  Status skip(std::uint64_t n) {
    if (left() < n) return fail(corrupt());
    pos += static_cast<std::size_t>(n);
    return {};
  }
};

// RAR 5 names go through this, and so do RAR 4 names that carry no separate encoded part.
Status check_rar5_name(std::string_view name) {
  if (name.empty() || name.size() > 4096 || name.find('\0') != std::string_view::npos || !util::is_valid_utf8(name)) {
    return fail(corrupt());
  }
  return {};
}

// The reparse bit 0x400 lies inside the mask 0x3FB7 too, so it has to be tested first to be
// refused at all. A directory bit on an entry that is not a folder is a contradiction and is
// refused as well.
Status check_windows_attributes(std::uint64_t attrs, bool is_dir) {
  if ((attrs & 0x400) != 0) return fail(AppError::unsafe_archive("RAR 含有链接或重解析点"));
  if ((attrs & ~std::uint64_t{0x3FB7}) != 0 || ((attrs & 0x10) != 0 && !is_dir)) {
    return fail(AppError::unsafe_archive("RAR 含有特殊或不受支持的文件属性"));
  }
  return {};
}

// The top four bits of the mode are the file type. A folder may have 4 or 0 there, a file 8 or 0:
// 0x81A4 passes as a file, while 0xA1FF, a symbolic link, leaves 0x2000 under the mask and is
// refused.
Status check_unix_mode(std::uint64_t mode, bool is_dir, const std::string& name) {
  if (mode >= 0x10000) return fail(corrupt());
  if ((mode & (is_dir ? 0xB000u : 0x7000u)) != 0) return fail(AppError::unsafe_archive(std::string(kSpecialEntry) + name));
  return {};
}

Result<RarEntry> make_entry(std::string name, std::uint64_t unpacked, std::uint64_t packed, bool is_dir,
                            std::uint32_t crc_present, std::uint32_t crc) {
  // No content means no packed bytes, and a CRC that is given must then be 0, which is the CRC-32
  // of nothing. Content without packed bytes is refused in the other branch.
  if (unpacked == 0 || is_dir) {
    if (packed != 0 || (crc_present != 0 && crc != 0)) return fail(corrupt());
  } else if (packed == 0) {
    return fail(corrupt());
  }
  RarEntry entry{ArchiveEntry{std::move(name), unpacked, packed, is_dir}, crc_present, crc};
  if (auto s = check_entry_path_depth(entry.entry); !s) return fail(s.error());
  return entry;
}

}  // namespace

// Exposed for the tests of the name coding through the reader itself; kept here.
Result<std::string> decode_rar4_name(std::span<const std::uint8_t> field, bool unicode) {
  const std::string_view text(reinterpret_cast<const char*>(field.data()), field.size());
  if (!unicode) {
    for (auto b : field) {
      if (b >= 0x80) return fail(corrupt());
    }
    if (auto s = check_rar5_name(text); !s) return fail(s.error());
    return std::string(text);
  }
  const std::size_t zero = text.find('\0');
  if (zero == std::string_view::npos) {
    if (auto s = check_rar5_name(text); !s) return fail(s.error());
    return std::string(text);
  }
  // The first NUL must not be the last byte, or the high byte read below would lie beyond the
  // field.
  if (field.back() == 0) return fail(corrupt());
  const std::size_t ascii_len = zero;
  const std::uint8_t high = field[zero + 1];
  const std::span<const std::uint8_t> enc = field.subspan(zero + 2);
  const std::size_t limit = std::min<std::size_t>(field.size(), 1024);
  std::vector<std::uint16_t> units;
  std::size_t pos = 0;
  auto next = [&]() -> Result<std::uint8_t> {
    if (pos >= enc.size()) return fail(corrupt());
    return enc[pos++];
  };
  bool done = false;
  // One flag byte holds four 2-bit codes, highest first. With high byte 0x04, the bytes 0x50 0x1F
  // 0x40 give code 1 twice, so U+041F and U+0440. The input is then used up, and the two codes
  // left in the flag byte are ignored.
  while (!done) {
    auto flags = next();
    if (!flags) return fail(flags.error());
    for (int op = 0; op < 4 && !done; ++op) {
      const int code = (*flags >> (6 - 2 * op)) & 3;
      if (code == 0 || code == 1) {
        auto b = next();
        if (!b) return fail(b.error());
        units.push_back(static_cast<std::uint16_t>(code == 0 ? *b : high * 256 + *b));
      } else if (code == 2) {
        auto lo = next();
        if (!lo) return fail(lo.error());
        auto hi = next();
        if (!hi) return fail(hi.error());
        units.push_back(static_cast<std::uint16_t>(*hi * 256 + *lo));
      } else {
        auto l = next();
        if (!l) return fail(l.error());
        // Code 3 copies a run from the plain name, starting at the index that the output has
        // reached. A length byte of 0x03 copies 5 bytes as they are; 0x83 also copies 5, but adds
        // the correction byte to each, modulo 256, and puts the high byte on top.
        std::optional<std::uint8_t> correction;
        std::size_t count = 0;
        if ((*l & 0x80) != 0) {
          auto c = next();
          if (!c) return fail(c.error());
          correction = *c;
          count = (*l & 0x7F) + 2u;
        } else {
          count = *l + 2u;
        }
        const std::size_t cur = units.size();
        // The run must end before the NUL, which also keeps the index into `field` within bounds.
        if (cur + count > ascii_len) return fail(corrupt());
        for (std::size_t i = 0; i < count; ++i) {
          const std::uint8_t a = field[cur + i];
          units.push_back(correction ? static_cast<std::uint16_t>(((a + *correction) & 0xFF) + high * 256) : a);
        }
      }
      if (units.size() >= limit) return fail(corrupt());
      // Tested after every code, since the input may end in the middle of a group of four.
      if (pos == enc.size()) done = true;
    }
  }
  if (units.empty()) return fail(corrupt());
  // The result does not pass through check_rar5_name; the refusals of an empty name, a zero unit
  // and a lone surrogate take its place. At most 1023 units get here, so the text is no longer
  // than 3069 bytes. A pair is joined into one character: 0xD83D 0xDE00 becomes U+1F600.
  std::string out;
  for (std::size_t i = 0; i < units.size(); ++i) {
    const std::uint16_t u = units[i];
    if (u == 0) return fail(corrupt());
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 >= units.size() || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF) return fail(corrupt());
      util::append_utf8(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (units[i + 1] - 0xDC00));
      ++i;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      return fail(corrupt());
    } else {
      util::append_utf8(out, u);
    }
  }
  return out;
}

namespace {

// `data` is the header after its seven common bytes, with the CRC already checked. On success the
// source stands at the next header.
Status rar4_file_header(Source& src, std::uint16_t flags, const std::uint8_t* data, std::size_t size) {
  if ((flags & 0x0003) != 0) return fail(volumes());
  if ((flags & 0x0404) != 0) return fail(encrypted());
  if ((flags & 0x2808) != 0) return fail(corrupt());
  Cursor c{data, size};
  // The fixed fields add up to these 25 bytes, so the takes below cannot fail and are dereferenced
  // without a check.
  if (c.left() < 25) return fail(corrupt());
  std::uint64_t pack = *c.fixed(4);
  std::uint64_t unp = *c.fixed(4);
  const std::uint64_t host = *c.fixed(1);
  const auto crc = static_cast<std::uint32_t>(*c.fixed(4));
  (void)c.fixed(4);
  const std::uint64_t unp_ver = *c.fixed(1);
  const std::uint64_t method = *c.fixed(1);
  const std::uint64_t name_size = *c.fixed(2);
  const std::uint64_t attr = *c.fixed(4);
  // The flag adds the upper halves of both sizes. Without it, an unpacked size of all ones is no
  // real size and is refused; the 64-bit form of the same value is caught below.
  if ((flags & 0x0100) != 0) {
    auto high_pack = c.fixed(4);
    if (!high_pack) return fail(high_pack.error());
    auto high_unp = c.fixed(4);
    if (!high_unp) return fail(high_unp.error());
    pack |= *high_pack << 32;
    unp |= *high_unp << 32;
  } else if (unp == 0xFFFFFFFF) {
    return fail(corrupt());
  }
  // Method 0x30 stores the data unchanged, so both sizes must agree.
  if (method < 0x30 || method > 0x35 || unp_ver < 10 || unp_ver > 40 || name_size > 4096 || unp == ~std::uint64_t{0} ||
      (method == 0x30 && unp != pack)) {
    return fail(corrupt());
  }
  if (c.left() < name_size) return fail(corrupt());
  auto name = decode_rar4_name(std::span(data + c.pos, static_cast<std::size_t>(name_size)), (flags & 0x0200) != 0);
  if (!name) return fail(name.error());
  c.pos += static_cast<std::size_t>(name_size);
  // The time fields are only measured and passed over. Each of the upper three groups of four bits
  // describes one time: bit 8 marks it present, the low two bits count its extra bytes, and all
  // but the first have four bytes more. For 0xB900 that is 3, then 1 + 4, so 8 bytes.
  if ((flags & 0x1000) != 0 && c.left() > 0) {
    auto xflags = c.fixed(2);
    if (!xflags) return fail(xflags.error());
    if ((*xflags & 0xF) != 0) return fail(corrupt());
    for (int shift : {12, 8, 4}) {
      const std::uint64_t bits = (*xflags >> shift) & 0xF;
      if ((bits & 8) != 0) {
        if (auto s = c.skip((bits & 3) + (shift == 12 ? 0 : 4)); !s) return s;
      }
    }
  }
  if (c.left() != 0) return fail(corrupt());
  // A folder may be marked by the header flags or by the attributes. Both are joined before the
  // attribute check, which is stricter for files.
  bool is_dir = (flags & 0x00E0) == 0x00E0;
  if (host <= 2) {
    is_dir = is_dir || (attr & 0x10) != 0;
    if (auto s = check_windows_attributes(attr, is_dir); !s) return s;
  } else if (host == 3 || host == 5) {
    is_dir = is_dir || (attr & 0xF000) == 0x4000;
    if (auto s = check_unix_mode(attr, is_dir, *name); !s) return s;
  } else {
    return fail(corrupt());
  }
  // This header has no flag for the CRC field, so the CRC counts as present.
  auto entry = make_entry(std::move(*name), unp, pack, is_dir, 1, crc);
  if (!entry) return fail(entry.error());
  // Skipping first proves that the packed data lies within the archive before the entry is
  // recorded.
  if (auto s = src.skip(pack); !s) return s;
  return src.push(std::move(*entry));
}

// The main header must come first and the end block must be there: running out of bytes without
// one fails in exact.
Status rar4_loop(Source& src) {
  bool main_seen = false;
  for (;;) {
    std::array<std::uint8_t, 7> head{};
    if (auto s = src.exact(head.data(), 7); !s) return s;
    const std::uint16_t head_crc = static_cast<std::uint16_t>(head[0] | (head[1] << 8));
    const std::uint8_t type = head[2];
    const std::uint16_t flags = static_cast<std::uint16_t>(head[3] | (head[4] << 8));
    const std::uint16_t size = static_cast<std::uint16_t>(head[5] | (head[6] << 8));
    // The size counts the seven bytes already read; a smaller one would wrap in the subtraction
    // below.
    if (size < 7) return fail(corrupt());
    auto buffer = src.header_rest(Bytes(head.begin() + 2, head.end()), size - 7u);
    if (!buffer) return fail(buffer.error());
    // The stored CRC is the low half of a CRC-32 over everything after the CRC field itself, which
    // is why the buffer begins at the third byte of the head.
    if ((crc32_update(0, *buffer) & 0xFFFF) != head_crc) return fail(AppError::unsafe_archive("RAR4 归档头 CRC32 不匹配"));
    const std::uint8_t* data = buffer->data() + 5;
    const std::size_t data_size = buffer->size() - 5;
    if (!main_seen) {
      if (type != 0x73) return fail(corrupt());
      if ((flags & 0x0101) != 0) return fail(volumes());
      if ((flags & 0x0080) != 0) return fail(encrypted());
      if ((flags & 0xFE62) != 0) return fail(corrupt());
      if (data_size != 6) return fail(corrupt());
      for (std::size_t i = 0; i < 6; ++i) {
        if (data[i] != 0) return fail(corrupt());
      }
      main_seen = true;
      continue;
    }
    if (type == 0x74) {
      if (auto s = rar4_file_header(src, flags, data, data_size); !s) return s;
      continue;
    }
    if (type == 0x7B) {
      if ((flags & 0x0009) != 0) return fail(volumes());
      if ((flags & 0xBFF4) != 0) return fail(corrupt());
      if (data_size != ((flags & 0x0002) != 0 ? 4u : 0u)) return fail(corrupt());
      return {};
    }
    return fail(corrupt());
  }
}

enum class ServiceKind { Comment, QuickOpen, Recovery };

// Checks the shape of the records and hands nothing back. `header_type` is 1 for the main header,
// 2 for a file and 3 for a service entry, and it decides which record types may appear. A type may
// occur once per area.
Status rar5_extra_area(Cursor area, std::uint64_t header_type) {
  bool seen[8] = {};
  while (area.left() > 0) {
    auto rec_size = area.vint();
    if (!rec_size) return fail(rec_size.error());
    if (*rec_size > area.left()) return fail(corrupt());
    Cursor rec{area.data + area.pos, static_cast<std::size_t>(*rec_size)};
    area.pos += static_cast<std::size_t>(*rec_size);
    auto type = rec.vint();
    if (!type) return fail(type.error());
    // The range test must come before `seen` is indexed.
    if (*type < 1 || *type > 7 || seen[*type]) return fail(corrupt());
    seen[*type] = true;
    if (header_type == 1) {
      if (*type == 1) {
        auto f = rec.vint();
        if (!f) return fail(f.error());
        if (*f > 3) return fail(corrupt());
        if ((*f & 1) != 0 && !rec.vint()) return fail(corrupt());
        if ((*f & 2) != 0 && !rec.vint()) return fail(corrupt());
      } else if (*type == 2) {
        auto f = rec.vint();
        if (!f) return fail(f.error());
        if (*f > 15) return fail(corrupt());
        if ((*f & 1) != 0) {
          auto len = rec.vint();
          if (!len) return fail(len.error());
          if (auto s = rec.skip(*len); !s) return s;
        }
        if ((*f & 2) != 0) {
          // Flags of 6 mean a 4-byte time, flags of 2 an 8-byte one.
          const std::size_t want = ((*f >> 2) & 3) == 1 ? 4 : 8;
          if (rec.left() != want) return fail(corrupt());
          rec.pos += want;
        }
      } else {
        return fail(corrupt());
      }
    } else {
      switch (*type) {
        case 1: return fail(encrypted());
        case 2: {
          auto h = rec.vint();
          if (!h) return fail(h.error());
          if (*h != 0 || rec.left() != 32) return fail(corrupt());
          rec.pos += 32;
          break;
        }
        case 3: {
          auto f = rec.vint();
          if (!f) return fail(f.error());
          if (*f > 31 || ((*f & 0x10) != 0 && (*f & 0x01) == 0)) return fail(corrupt());
          // Times take 4 bytes when bit 0x01 is set without 0x10, otherwise 8. Flags 0x07
          // therefore need 2 × 4 = 8 bytes, and flags 0x06 need 16.
          const std::size_t each = (*f & 0x11) == 0x01 ? 4 : 8;
          std::size_t want = 0;
          for (std::uint64_t bit : {0x02u, 0x04u, 0x08u}) want += (*f & bit) != 0 ? each : 0;
          if (rec.left() != want) return fail(corrupt());
          rec.pos += want;
          break;
        }
        case 4: return fail(corrupt());
        case 5: return fail(AppError::unsafe_archive("RAR 含有文件重定向或链接条目"));
        case 6: {
          if (header_type != 2) return fail(corrupt());
          auto f = rec.vint();
          if (!f) return fail(f.error());
          if (*f > 15) return fail(corrupt());
          for (std::uint64_t bit : {0x01u, 0x02u}) {
            if ((*f & bit) != 0) {
              auto len = rec.vint();
              if (!len) return fail(len.error());
              if (auto s = rec.skip(*len); !s) return s;
            }
          }
          for (std::uint64_t bit : {0x04u, 0x08u}) {
            if ((*f & bit) != 0 && !rec.vint()) return fail(corrupt());
          }
          break;
        }
        case 7:
          if (header_type != 3) return fail(corrupt());
          rec.pos = rec.size;
          break;
      }
    }
    // A record must be used up exactly, so each case above has to move past what it accepts.
    if (rec.left() != 0) return fail(corrupt());
  }
  return {};
}

Status rar5_loop(Source& src) {
  bool main_seen = false;
  bool file_seen = false;
  bool kinds_seen[3] = {};
  for (;;) {
    std::array<std::uint8_t, 4> crc_bytes{};
    if (auto s = src.exact(crc_bytes.data(), 4); !s) return s;
    const std::uint32_t header_crc = crc_bytes[0] | (crc_bytes[1] << 8) | (crc_bytes[2] << 16) |
                                     (static_cast<std::uint32_t>(crc_bytes[3]) << 24);
    Bytes size_bytes;
    std::uint64_t header_size = 0;
    // At most three size bytes are taken, so a header is limited to 2,097,151 bytes. They are kept
    // because the header CRC covers them too.
    for (int i = 0;; ++i) {
      std::uint8_t b = 0;
      if (auto s = src.exact(&b, 1); !s) return s;
      size_bytes.push_back(b);
      header_size |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
      if ((b & 0x80) == 0) break;
      if (i == 2) return fail(corrupt());
    }
    auto buffer = src.header_rest(size_bytes, header_size);
    if (!buffer) return fail(buffer.error());
    if (crc32_update(0, *buffer) != header_crc) return fail(AppError::unsafe_archive("RAR5 归档头 CRC32 不匹配"));
    Cursor c{buffer->data(), buffer->size(), size_bytes.size()};
    auto type = c.vint();
    if (!type) return fail(type.error());
    auto hflags = c.vint();
    if (!hflags) return fail(hflags.error());
    // Tested before the main header is demanded, so that an archive with encrypted headers is
    // refused as encrypted and not as corrupt.
    if (*type == 4) return fail(encrypted());
    if ((*hflags & 0x18) != 0) return fail(volumes());
    if (*hflags >= 0x20) return fail(corrupt());
    std::uint64_t extra_size = 0, data_size = 0;
    if ((*hflags & 1) != 0) {
      auto v = c.vint();
      if (!v) return fail(v.error());
      extra_size = *v;
    }
    if ((*hflags & 2) != 0) {
      auto v = c.vint();
      if (!v) return fail(v.error());
      data_size = *v;
    }
    // The extra area is the tail of the header. In a buffer of 40 bytes with the cursor at 12 and
    // an extra size of 10, `f` gets bytes 12 to 29 and `extra` 30 to 39. Without this test both
    // subtractions could wrap.
    if (extra_size > c.left()) return fail(corrupt());
    const Cursor extra{c.data + c.size - extra_size, static_cast<std::size_t>(extra_size)};
    Cursor f{c.data + c.pos, c.left() - static_cast<std::size_t>(extra_size)};
    if (!main_seen) {
      if (*type != 1 || (*hflags & 2) != 0) return fail(corrupt());
      auto aflags = f.vint();
      if (!aflags) return fail(aflags.error());
      if ((*aflags & 3) != 0) return fail(volumes());
      if (*aflags >= 0x20) return fail(corrupt());
      if (f.left() != 0) return fail(corrupt());
      if (auto s = rar5_extra_area(extra, 1); !s) return s;
      main_seen = true;
      continue;
    }
    if (*type == 2 || *type == 3) {
      if (auto s = rar5_extra_area(extra, *type); !s) return s;
      auto fflags = f.vint();
      if (!fflags) return fail(fflags.error());
      if (*fflags >= 8) return fail(corrupt());
      auto unpacked = f.vint();
      if (!unpacked) return fail(unpacked.error());
      auto attrs = f.vint();
      if (!attrs) return fail(attrs.error());
      if ((*fflags & 2) != 0) {
        if (auto s = f.skip(4); !s) return s;
      }
      std::uint32_t crc_present = 0, crc = 0;
      if ((*fflags & 4) != 0) {
        auto v = f.fixed(4);
        if (!v) return fail(v.error());
        crc_present = 1;
        crc = static_cast<std::uint32_t>(*v);
      }
      auto info = f.vint();
      if (!info) return fail(info.error());
      auto host = f.vint();
      if (!host) return fail(host.error());
      auto name_len = f.vint();
      if (!name_len) return fail(name_len.error());
      const std::uint64_t version = *info & 0x3F;
      const std::uint64_t method = (*info >> 7) & 7;
      // Version 0 has only four bits for the dictionary size, so anything from bit 14 up is
      // refused there.
      if (version > 1 || method > 5 || (data_size != *unpacked && method == 0) || *info > 0x1FFFFF ||
          (version == 0 && *info >= 0x4000)) {
        return fail(corrupt());
      }
      // The size is (fraction + 32) << (exponent + 12). Exponent 10 with fraction 0 gives
      // 134,217,728, exactly the limit and allowed; fraction 1 gives 138,412,032 and is refused.
      // The largest shift is 43, so 64 bits are enough.
      const std::uint64_t dictionary = (((*info >> 15) & 0x1F) + 32) << (((*info >> 10) & 0x1F) + 12);
      if (dictionary > kRarDictionaryLimit) return fail(AppError::unsafe_archive("RAR5 解压字典超过限制"));
      if (*name_len > f.left()) return fail(corrupt());
      std::string name(reinterpret_cast<const char*>(f.data + f.pos), static_cast<std::size_t>(*name_len));
      f.pos += static_cast<std::size_t>(*name_len);
      if (auto s = check_rar5_name(name); !s) return s;
      if (f.left() != 0) return fail(corrupt());
      const bool is_dir = (*fflags & 1) != 0;
      if (*type == 2) {
        // The three bytes are U+FFFE, which is valid UTF-8 and so passes check_rar5_name.
        if (name.find('\\') != std::string::npos || name.find("\xEF\xBF\xBE") != std::string::npos) return fail(corrupt());
        // Quick-open and recovery data must follow the last file; a file after either is refused.
        if (kinds_seen[static_cast<int>(ServiceKind::QuickOpen)] || kinds_seen[static_cast<int>(ServiceKind::Recovery)]) {
          return fail(corrupt());
        }
        // Unlike in RAR 4, the header flag alone decides what is a folder. Attributes that say
        // folder without that flag are refused by the checks below.
        if (*host == 0) {
          if (auto s = check_windows_attributes(*attrs, is_dir); !s) return s;
        } else if (*host == 1) {
          if (*attrs > 0xFFFF) return fail(corrupt());
          if (auto s = check_unix_mode(*attrs, is_dir, name); !s) return s;
        } else {
          return fail(corrupt());
        }
        auto entry = make_entry(std::move(name), *unpacked, data_size, is_dir, crc_present, crc);
        if (!entry) return fail(entry.error());
        if (auto s = src.push(std::move(*entry)); !s) return s;
        file_seen = true;
      } else {
        std::optional<ServiceKind> kind;
        // A comment counts only before the first file and up to the size limit; otherwise `kind`
        // stays empty and the entry is refused as unsupported.
        if (name == "CMT" && data_size <= kRarCommentLimit && !file_seen) kind = ServiceKind::Comment;
        if (name == "QO") kind = ServiceKind::QuickOpen;
        if (name == "RR") kind = ServiceKind::Recovery;
        if (!kind) return fail(AppError::unsafe_archive("RAR5 含有不受支持的服务条目"));
        if (kinds_seen[static_cast<int>(*kind)]) return fail(corrupt());
        if (method != 0 || (*info & 0x40) != 0 || is_dir) return fail(corrupt());
        // Service data is charged although it is skipped and never read.
        if (src.budget < data_size) return fail(metadata_limit());
        src.budget -= data_size;
        kinds_seen[static_cast<int>(*kind)] = true;
      }
      // This bounds the data of files and services alike. A file's entry is already recorded here,
      // but a failure discards the whole list.
      if (auto s = src.skip(data_size); !s) return s;
      continue;
    }
    if (*type == 5) {
      if ((*hflags & 3) != 0) return fail(corrupt());
      auto eflags = f.vint();
      if (!eflags) return fail(eflags.error());
      if ((*eflags & 1) != 0) return fail(volumes());
      if (*eflags != 0 || f.left() != 0) return fail(corrupt());
      return {};
    }
    return fail(corrupt());
  }
}

}  // namespace

Result<std::vector<RarEntry>> read_rar_catalog(BudgetedReader& reader, std::uint64_t length) {
  if (reader.cancelled()) return fail(AppError::cancelled());
  if (auto at = reader.seek(BudgetedReader::From::Start, 0); !at) return fail(at.error());
  Source src{reader, length};
  std::array<std::uint8_t, 8> sig{};
  // The RAR 4 signature is seven bytes long, so the eighth is read only once the seventh says RAR
  // 5; taking it earlier would swallow the start of the first RAR 4 header.
  if (auto s = src.exact(sig.data(), 7); !s) return fail(s.error());
  static constexpr std::uint8_t kPrefix[6] = {0x52, 0x61, 0x72, 0x21, 0x1A, 0x07};
  if (!std::equal(kPrefix, kPrefix + 6, sig.begin())) return fail(corrupt());
  Status looped;
  if (sig[6] == 0x01) {
    if (auto s = src.exact(sig.data() + 7, 1); !s) return fail(s.error());
    if (sig[7] != 0x00) return fail(corrupt());
    looped = rar5_loop(src);
  } else if (sig[6] == 0x00) {
    looped = rar4_loop(src);
  } else {
    return fail(corrupt());
  }
  if (!looped) return fail(looped.error());
  // Both loops return at the end block, which leaves the position just behind it.
  if (src.position != length) return fail(AppError::unsafe_archive("RAR 归档结束标记后存在额外数据"));
  return std::move(src.entries);
}

}  // namespace vlm::archive
