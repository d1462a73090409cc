/*
 * Builds ZIP, tar, RAR and 7z archives in memory, byte by byte, so that a test can also make ones
 * that no ordinary packer writes. Small encoders for fixed and variable-length numbers and
 * checksums feed the builders, which put the parts together from the inside out, because a size or
 * checksum can be written only once the bytes it covers are complete. By default these fields are
 * computed from the data. An override replaces just the field it names, which leaves the rest of
 * the archive consistent around it.
 */
#include "archive_builders.hpp"

#include <bzlib.h>
#include <zlib.h>
#include <zstd.h>

#include <stdexcept>

namespace vlm::archive::testing {

std::string le16(std::uint16_t v) { return {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; }
// The low half goes first: 0x04034b50 becomes the bytes 50 4B 03 04.
std::string le32(std::uint32_t v) { return le16(static_cast<std::uint16_t>(v)) + le16(static_cast<std::uint16_t>(v >> 16)); }
std::string le64(std::uint64_t v) { return le32(static_cast<std::uint32_t>(v)) + le32(static_cast<std::uint32_t>(v >> 32)); }
std::uint32_t crc32_of(std::string_view bytes) {
  return static_cast<std::uint32_t>(
      ::crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

namespace {

// Deflate with zlib's window bits: -15 raw, 15 + 16 gzip.
std::string deflate_with_window(const std::string& data, int window_bits) {
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY);
  // Room for the worst case and some spare, so that the single deflate call with Z_FINISH can end
  // the stream.
  std::string out(deflateBound(&z, data.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  // Cut to what was written while the stream still holds the count; deflateEnd comes afterwards.
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

}  // namespace

std::string gzip_data(const std::string& data) { return deflate_with_window(data, 15 + 16); }

std::string compress_data(std::uint16_t method, const std::string& data) {
  if (method == 0) return data;
  // Raw deflate without a wrapper, since the ZIP headers carry the sizes and the CRC themselves.
  if (method == 8) return deflate_with_window(data, -15);
  if (method == 12) {
    std::string out(data.size() + data.size() / 100 + 700, '\0');
    // Goes in as the room there is and comes back as the length used. For 1000 bytes of data the
    // room is 1000 + 10 + 700 = 1710.
    unsigned len = static_cast<unsigned>(out.size());
    BZ2_bzBuffToBuffCompress(out.data(), &len, const_cast<char*>(data.data()), static_cast<unsigned>(data.size()), 9, 0, 0);
    out.resize(len);
    return out;
  }
  if (method == 93) {
    std::string out(ZSTD_compressBound(data.size()), '\0');
    out.resize(ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3));
    return out;
  }
  throw std::runtime_error("unknown method");
}

std::string build_zip(const std::vector<ZipItem>& items, const ZipOptions& options) {
  std::string body;
  std::vector<std::uint32_t> offsets;
  std::vector<std::string> packed;
  for (const auto& item : items) {
    // Packed for an item that shares a local header too, so that packed[i] stays in step with
    // items[i].
    packed.push_back(compress_data(item.method, item.data));
    if (item.share_local_with) {
      // The item gets a directory entry that points at the other item's local header, and no bytes
      // of its own in the body. The index has to name an earlier item; at() throws for any other.
      offsets.push_back(offsets.at(*item.share_local_with));
      continue;
    }
    offsets.push_back(static_cast<std::uint32_t>(body.size()));
    const std::uint32_t crc = item.crc_override.value_or(crc32_of(item.data));
    body += le32(0x04034b50) + le16(20) + le16(item.flags) + le16(item.method) + le32(0) + le32(crc) +
            le32(static_cast<std::uint32_t>(packed.back().size())) +
            le32(item.unpacked_override.value_or(static_cast<std::uint32_t>(item.data.size()))) +
            le16(static_cast<std::uint16_t>(item.name.size())) + le16(0) + item.name + packed.back();
  }
  std::string dir;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const auto& item = items[i];
    const std::uint32_t crc = item.crc_override.value_or(crc32_of(item.data));
    std::uint64_t packed_size = packed[i].size();
    // Changes the directory's copy only; the local header keeps the real size, so the two
    // disagree.
    if (i == 0 && options.packed_override_for_first) packed_size = *options.packed_override_for_first;
    dir += le32(0x02014b50) + le16(item.made_by) + le16(20) + le16(item.flags) + le16(item.method) + le32(0) + le32(crc) +
           le32(static_cast<std::uint32_t>(packed_size)) +
           le32(item.unpacked_override.value_or(static_cast<std::uint32_t>(item.data.size()))) +
           le16(static_cast<std::uint16_t>(item.name.size())) + le16(0) + le16(0) + le16(0) + le16(0) + le32(item.external) +
           le32(offsets[i]) + item.name;
  }
  dir += options.directory_tail;
  // Counted from the start of the body, as the local offsets are, and not from the start of the
  // file. With a stub of 100 bytes and a body of 300 this is 300, while the directory lies at 400.
  const std::uint64_t dir_offset = body.size();
  std::string out = options.stub + body + dir;
  const std::uint16_t count = options.entry_count.value_or(static_cast<std::uint16_t>(items.size()));
  if (options.zip64) {
    const std::uint64_t record_at = out.size() - options.stub.size();
    // 44 is the length of what follows this size field: 2 + 2 + 4 + 4 + 4 * 8.
    out += le32(0x06064b50) + le64(44) + le16(45) + le16(45) + le32(0) + le32(0) + le64(count) + le64(count) +
           le64(dir.size()) + le64(dir_offset);
    // The gap separates the record from its locator. record_at still gives the record's place, but
    // it no longer lies right before the locator.
    out += options.zip64_gap;
    out += le32(0x07064b50) + le32(0) + le64(record_at) + le32(1);
    // The fields filled with ones tell a reader to take the counts, size and offset from the zip64
    // record.
    out += le32(0x06054b50) + le16(0) + le16(0) + le16(0xFFFF) + le16(0xFFFF) + le32(0xFFFFFFFF) + le32(0xFFFFFFFF) +
           le16(static_cast<std::uint16_t>(options.comment.size())) + options.comment;
  } else {
    out += le32(0x06054b50) + le16(0) + le16(0) + le16(count) + le16(count) + le32(static_cast<std::uint32_t>(dir.size())) +
           le32(static_cast<std::uint32_t>(dir_offset)) + le16(static_cast<std::uint16_t>(options.comment.size())) +
           options.comment;
  }
  // These bytes lie behind the end that the comment length declares.
  return out + options.after_comment;
}

std::string tar_header(const TarHeader& h) {
  std::string block(512, '\0');
  // Each replace puts in as many bytes as it takes out, so the block stays 512 bytes long. A
  // longer name is cut at 100.
  block.replace(0, std::min<std::size_t>(h.name.size(), 100), h.name.substr(0, 100));
  // Pads to one digit less than the field's width, which leaves room for the closing NUL: 1000 in
  // a field of 12 gives "00000001750". A number that needs more digits is not cut.
  auto octal = [](std::uint64_t v, std::size_t width) {
    std::string digits;
    do {
      digits.insert(digits.begin(), static_cast<char>('0' + (v & 7)));
      v >>= 3;
    } while (v != 0);
    while (digits.size() < width - 1) digits.insert(digits.begin(), '0');
    return digits;
  };
  block.replace(100, 7, "0000644");
  block.replace(108, 7, "0000000");
  block.replace(116, 7, "0000000");
  // A given size field is written as it stands, so the header can hold a size that is not plain
  // octal or does not match.
  const std::string size = h.size_field.empty() ? octal(h.size, 12) : h.size_field;
  block.replace(124, size.size(), size);
  block.replace(136, 11, "00000000000");
  block[156] = h.type;
  if (h.gnu_magic) {
    // The explicit length keeps the NUL at the end, which a plain literal would lose.
    block.replace(257, 8, std::string("ustar  \0", 8));
  } else {
    block.replace(257, 6, std::string("ustar\0", 6));
    block.replace(263, 2, "00");
  }
  block.replace(345, std::min<std::size_t>(h.prefix.size(), 155), h.prefix.substr(0, 155));
  // The checksum is taken as if its own eight bytes were spaces: 8 * 32 = 256. The loop leaves
  // those bytes out for that reason.
  std::uint64_t sum = 256;
  for (std::size_t i = 0; i < 512; ++i) {
    if (i < 148 || i >= 156) sum += static_cast<unsigned char>(block[i]);
  }
  // Added as a signed number, so a negative delta works too; 0 gives the right checksum.
  const std::string chk = octal(static_cast<std::uint64_t>(static_cast<std::int64_t>(sum) + h.checksum_delta), 7);
  block.replace(148, 6, chk.substr(chk.size() - 6));
  block[154] = '\0';
  block[155] = ' ';
  return block;
}

// 100 bytes of data get 412 of padding; 0 and 512 get none, thanks to the outer remainder.
std::string tar_padding(std::uint64_t size) { return std::string((512 - size % 512) % 512, '\0'); }

std::string tar_file(const std::string& name, const std::string& data, char type) {
  return tar_header({name, data.size(), type}) + data + tar_padding(data.size());
}

std::string pax_record(const std::string& key, const std::string& value) {
  const std::string body = " " + key + "=" + value + "\n";
  // The length counts its own digits, so it is raised until it fits. "path" with "ab" has a body
  // of 9: 10 fails, as two digits and 9 make 11, and 11 holds, giving "11 path=ab\n". With "a" the
  // first try, 9, is right already.
  std::size_t len = body.size() + 1;
  while (std::to_string(len).size() + body.size() != len) ++len;
  return std::to_string(len) + body;
}

std::string tar_pax(const std::string& records, char type) {
  return tar_header({"PaxHeader", records.size(), type}) + records + tar_padding(records.size());
}

// Two blocks of zeros mark the end of a tar archive.
std::string tar_end() { return std::string(1024, '\0'); }

// ---- RAR ----

std::string build_rar4(const std::vector<RarItem>& items, std::uint16_t main_flags, bool with_end) {
  auto block = [](std::uint8_t type, std::uint16_t flags, const std::string& data) {
    // The 7 is the header's fixed part: checksum 2, type 1, flags 2, size 2. The checksum is the
    // low half of a CRC-32 over all that follows it.
    const std::string rest = std::string(1, static_cast<char>(type)) + le16(flags) +
                             le16(static_cast<std::uint16_t>(7 + data.size())) + data;
    return le16(static_cast<std::uint16_t>(crc32_of(rest) & 0xFFFF)) + rest;
  };
  std::string out("Rar!\x1A\x07\x00", 7);
  out += block(0x73, main_flags, std::string(6, '\0'));
  for (const auto& item : items) {
    const std::uint32_t crc = item.crc_override.value_or(item.is_dir ? 0 : crc32_of(item.data));
    std::uint16_t flags = 0x8000;
    if (item.is_dir) flags |= 0x00E0;
    // The data is put in unpacked, so both sizes are equal unless the second is overridden.
    const std::string fields = le32(static_cast<std::uint32_t>(item.data.size())) +
                               le32(item.unpacked_override.value_or(static_cast<std::uint32_t>(item.data.size()))) +
                               std::string(1, static_cast<char>(item.host)) + le32(crc) + le32(0) + std::string(1, 29) +
                               std::string(1, 0x30) + le16(static_cast<std::uint16_t>(item.name.size())) +
                               le32(item.attributes) + item.name;
    // The item's data follows its block and counts in neither the block's size nor its checksum.
    out += block(0x74, flags, fields) + item.data;
  }
  if (with_end) out += block(0x7B, 0x4000, "");
  return out;
}

std::string rar_vint(std::uint64_t v) {
  std::string out;
  // Seven bits to a byte, lowest first, with the top bit set while more follow: 300 becomes AC 02.
  // The loop runs at least once, so 0 is written as one zero byte.
  do {
    std::uint8_t b = v & 0x7F;
    v >>= 7;
    if (v != 0) b |= 0x80;
    out += static_cast<char>(b);
  } while (v != 0);
  return out;
}

std::string rar5_block(std::uint64_t type, std::uint64_t flags, const std::string& fields, const std::string& extra,
                       std::optional<std::uint64_t> data_size) {
  std::uint64_t hflags = flags;
  // The two low flag bits announce the optional sizes, so they are set here to match what is
  // written and callers pass only other flags. A data size of 0 is still declared, an absent one
  // is not.
  if (!extra.empty()) hflags |= 1;
  if (data_size) hflags |= 2;
  std::string inner = rar_vint(type) + rar_vint(hflags);
  if (!extra.empty()) inner += rar_vint(extra.size());
  if (data_size) inner += rar_vint(*data_size);
  inner += fields + extra;
  // The size counts neither itself nor the checksum, while the checksum covers the size as well.
  const std::string sized = rar_vint(inner.size()) + inner;
  return le32(crc32_of(sized)) + sized;
}

std::string build_rar5(const std::vector<RarItem>& items, bool with_end) {
  std::string out("Rar!\x1A\x07\x01\x00", 8);
  out += rar5_block(1, 0, rar_vint(0));
  for (const auto& item : items) {
    std::uint64_t fflags = item.is_dir ? 0x01 : 0;
    // This bit says that a CRC field is present, so it has to follow the same condition as the
    // field below.
    if (!item.omit_crc) fflags |= 0x04;
    std::string fields = rar_vint(fflags) + rar_vint(item.data.size()) + rar_vint(item.attributes);
    if (!item.omit_crc) fields += le32(item.crc_override.value_or(item.is_dir ? 0 : crc32_of(item.data)));
    fields += rar_vint(0) + rar_vint(item.host) + rar_vint(item.name.size()) + item.name;
    // As RAR itself writes them, every file header declares its data area, an empty one too
    // (libarchive refuses a file header without it).
    out += rar5_block(2, 0, fields, item.rar5_extra, item.data.size());
    out += item.data;
  }
  if (with_end) out += rar5_block(5, 0, rar_vint(0));
  return out;
}

// ---- 7z ----

std::string sevenz_number(std::uint64_t v) {
  // 0x7F takes one byte and 300 takes two, 81 2C. From 0x4000 on, the nine-byte form is used even
  // where a shorter one exists, which the format allows.
  if (v < 0x80) return std::string(1, static_cast<char>(v));
  if (v < 0x4000) return std::string{static_cast<char>(0x80 | (v >> 8)), static_cast<char>(v & 0xFF)};
  std::string out(1, static_cast<char>(0xFF));
  return out + le64(v);
}

std::string sevenz_wrap(const std::string& body, const std::string& header) {
  // The first number is where the header starts, counted from the end of the 32 bytes of
  // signature, checksum and start header; the packed data fills the space between.
  const std::string start = le64(body.size()) + le64(header.size()) + le32(crc32_of(header));
  std::string out("7z\xBC\xAF\x27\x1C\x00\x04", 8);
  out += le32(crc32_of(start)) + start + body + header;
  return out;
}

std::string build_7z(const SevenzSpec& spec) {
  std::string h(1, 0x01);  // kHeader
  std::size_t data_files = 0;
  for (const auto& f : spec.files) data_files += f.has_stream ? 1 : 0;
  // Without coders there is no stream information at all, which suits an archive of only
  // directories and empty files.
  if (!spec.coders.empty()) {
    h += '\x04';  // main streams
    // One packed stream at position 0. The closing zero is a char; as a string literal it would
    // add nothing.
    h += '\x06' + sevenz_number(0) + sevenz_number(1) + '\x09' +
         sevenz_number(spec.packed_size_override.value_or(spec.packed.size())) + '\x00';
    h += '\x07';
    h += '\x0B' + sevenz_number(1) + '\x00';
    h += sevenz_number(spec.coders.size());
    for (const auto& c : spec.coders) {
      // The low bits hold the length of the method's id, and 0x20 says that properties follow.
      std::uint8_t flags = static_cast<std::uint8_t>(c.method.size());
      if (!c.props.empty()) flags |= 0x20;
      h += static_cast<char>(flags);
      h += c.method;
      if (!c.props.empty()) h += sevenz_number(c.props.size()) + c.props;
    }
    // Ties the input of each coder to the output of the next. The last coder thus reads the packed
    // stream and the first one gives the final data.
    for (std::size_t i = 0; i + 1 < spec.coders.size(); ++i) h += sevenz_number(i) + sevenz_number(i + 1);
    h += '\x0C';
    for (auto s : spec.unpack_sizes) h += sevenz_number(s);
    h += '\x00';
    h += '\x08' + std::string("\x0D") + sevenz_number(data_files);
    if (data_files > 1) {
      h += '\x09';
      std::size_t k = 0;
      for (const auto& f : spec.files) {
        if (!f.has_stream) continue;
        // The last size is left out, because a reader gets it from the total: files of 10, 20 and
        // 30 bytes write 10 and 20, and 60 - 30 is the third.
        if (++k < data_files) h += sevenz_number(f.size);
      }
    }
    h += '\x00';
    h += '\x00';
  }
  h += '\x05' + sevenz_number(spec.files.size());
  std::string empty_bits, empty_file_bits, anti_bits;
  bool any_empty = false, any_anti = false;
  std::vector<bool> es, ef, an;
  for (const auto& f : spec.files) {
    // This list has a bit for each file, the other two only for files without a stream. A data
    // file, a directory and an empty file give 0 1 1 here and 0 1 for the empty files, packed as
    // 60 and 40.
    es.push_back(!f.has_stream);
    if (!f.has_stream) {
      any_empty = true;
      ef.push_back(!f.is_dir);
      an.push_back(f.anti);
      any_anti = any_anti || f.anti;
    }
  }
  auto pack_bits = [](const std::vector<bool>& bits) {
    std::string out((bits.size() + 7) / 8, '\0');
    for (std::size_t i = 0; i < bits.size(); ++i) {
      // The first entry takes the highest bit of the first byte, and the bits left over in the
      // last byte stay zero.
      if (bits[i]) out[i / 8] = static_cast<char>(out[i / 8] | (0x80 >> (i % 8)));
    }
    return out;
  };
  if (any_empty) {
    const std::string b = pack_bits(es);
    h += '\x0E' + sevenz_number(b.size()) + b;
    const std::string e = pack_bits(ef);
    h += '\x0F' + sevenz_number(e.size()) + e;
    if (any_anti) {
      const std::string a = pack_bits(an);
      h += '\x10' + sevenz_number(a.size()) + a;
    }
  }
  std::string names(1, '\0');
  for (const auto& f : spec.files) {
    // Each byte of the name becomes one 16-bit character, so names have to be ASCII to come out as
    // given. Two zero bytes end each name.
    for (unsigned char c : f.name) names += std::string{static_cast<char>(c), '\0'};
    names += std::string(2, '\0');
  }
  h += '\x11' + sevenz_number(names.size()) + names;
  bool any_attr = false;
  for (const auto& f : spec.files) any_attr = any_attr || f.attributes.has_value();
  if (any_attr) {
    std::vector<bool> defined;
    std::string values;
    for (const auto& f : spec.files) {
      defined.push_back(f.attributes.has_value());
      if (f.attributes) values += le32(*f.attributes);
    }
    // The leading zero says that not all files have attributes, so the bits that follow tell which
    // do. Only those files have a value in the list.
    const std::string attr = std::string(1, '\0') + pack_bits(defined) + std::string(1, '\0') + values;
    h += '\x15' + sevenz_number(attr.size()) + attr;
  }
  // This zero ends the properties of the files, and the next one ends the header.
  h += '\x00';
  h += '\x00';
  return sevenz_wrap(spec.packed, h);
}

}  // namespace vlm::archive::testing
