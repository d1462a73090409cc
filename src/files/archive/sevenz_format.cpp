/*
 * Reads the 7z container format: it turns an archive's header into a Model and decodes one folder
 * at a time into the bytes of its files. Parsing starts at the 32-byte start header, follows it to
 * the main header and, when that header is itself compressed, unwraps it with the same decoders
 * that later serve file data. Decoding builds a chain of pull readers backwards from a folder's
 * final output to its packed streams, so one read at the end draws input through the coders. Files
 * of a folder share that single output and must be consumed in header order. Readers refer to one
 * another by reference, which ties their lifetime to the graph that owns them.
 */
#include "files/archive/sevenz_format.hpp"

#include <bzlib.h>
#include <lzma.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <set>

#include <fmt/format.h>

#include "core/util/utf8.hpp"
#include "files/archive/codecs.hpp"

namespace vlm::archive::sevenz {

namespace {

// The common form for refusing malformed or unsupported input; errors that come from the source
// itself are passed on unchanged.
AppError diag(std::string text) { return AppError::io(std::move(text), "invalid data"); }

constexpr std::uint8_t kSignature[6] = {0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C};

// Property ids in the header. Most places read them as one byte, but the list in parse_files_info
// reads them as a 7z number; the two agree because a value below 0x80 takes a single byte in that
// coding. kEnd closes a property list.
enum Id : std::uint8_t {
  kEnd = 0x00,
  kHeader = 0x01,
  kArchiveProperties = 0x02,
  kAdditionalStreamsInfo = 0x03,
  kMainStreamsInfo = 0x04,
  kFilesInfo = 0x05,
  kPackInfo = 0x06,
  kUnPackInfo = 0x07,
  kSubStreamsInfo = 0x08,
  kSize = 0x09,
  kCRC = 0x0A,
  kFolder = 0x0B,
  kCodersUnPackSize = 0x0C,
  kNumUnPackStream = 0x0D,
  kEmptyStream = 0x0E,
  kEmptyFile = 0x0F,
  kAnti = 0x10,
  kName = 0x11,
  kWinAttributes = 0x15,
  kEncodedHeader = 0x17,
  kDummy = 0x19,
};

// The top byte is widened before its shift: as a promoted int, a value of 0x80 or more shifted by
// 24 would reach the sign bit.
std::uint32_t le32(const std::uint8_t* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint64_t le64(const std::uint8_t* p) { return le32(p) | (static_cast<std::uint64_t>(le32(p + 4)) << 32); }

// The header bytes, read with the 7z number coding.
struct Cursor {
  // Borrowed, not owned: the header bytes must outlive the cursor.
  const std::uint8_t* data;
  std::size_t size;
  // Never moves past size, which is what lets left() subtract without wrapping.
  std::size_t pos = 0;

  std::size_t left() const { return size - pos; }
  Result<std::uint8_t> byte() {
    if (pos >= size) return fail(diag("header ends early"));
    return data[pos++];
  }
  // The leading one bits of the first byte tell how many bytes follow, lowest first, and its
  // remaining bits become the top of the value. For 0x81 0x02 the first pass stores 0x02, the
  // second finds bit 0x40 clear and adds 1 << 8, giving 258. A first byte of 0xFF has no bits to
  // spare and is followed by eight full bytes.
  Result<std::uint64_t> number() {
    auto first = byte();
    if (!first) return fail(first.error());
    std::uint8_t mask = 0x80;
    std::uint64_t value = 0;
    for (int i = 0; i < 8; ++i) {
      if ((*first & mask) == 0) {
        const std::uint64_t high = *first & (mask - 1u);
        value |= high << (8 * i);
        return value;
      }
      auto b = byte();
      if (!b) return fail(b.error());
      value |= static_cast<std::uint64_t>(*b) << (8 * i);
      mask >>= 1;
    }
    return value;
  }
  // A count that the remaining bytes can plausibly describe.
  Result<std::uint64_t> count(std::uint64_t per_item_floor = 1) {
    auto n = number();
    if (!n) return n;
    // Callers size vectors from this number before reading the items, so it is held against the
    // bytes that remain. With 10 bytes left and a floor of 2 bytes per item, 6 still passes and 7
    // is refused.
    if (*n > kMaxHeaderSize || (per_item_floor > 0 && *n > left() / per_item_floor + 1)) {
      return fail(diag(fmt::format("implausible count {} in header", *n)));
    }
    return n;
  }
  Result<std::uint32_t> u32() {
    if (left() < 4) return fail(diag("header ends early"));
    const std::uint32_t v = le32(data + pos);
    pos += 4;
    return v;
  }
  Status skip(std::uint64_t n) {
    // Compares with the remainder instead of adding to pos, since a huge n could wrap the sum.
    if (n > left()) return fail(diag("header property runs past the header"));
    pos += static_cast<std::size_t>(n);
    return {};
  }
  Status expect(std::uint8_t id) {
    auto b = byte();
    if (!b) return fail(b.error());
    if (*b != id) return fail(diag(fmt::format("unexpected header property {:#04x}, expected {:#04x}", *b, id)));
    return {};
  }
};

// Bits are packed from the highest bit of each byte down, and the unused bits of the last byte are
// ignored: ten flags take two bytes, the second giving only its top two bits. The result is
// allocated first, so n must already be bounded by the caller.
Result<std::vector<bool>> bit_vector(Cursor& c, std::uint64_t n) {
  std::vector<bool> bits(static_cast<std::size_t>(n));
  std::uint8_t b = 0, mask = 0;
  for (std::uint64_t i = 0; i < n; ++i) {
    if (mask == 0) {
      auto next = c.byte();
      if (!next) return fail(next.error());
      b = *next;
      mask = 0x80;
    }
    bits[static_cast<std::size_t>(i)] = (b & mask) != 0;
    mask >>= 1;
  }
  return bits;
}

// A non-zero first byte means that every item is defined and no bit vector follows; zero means
// that the vector comes next.
Result<std::vector<bool>> defined_vector(Cursor& c, std::uint64_t n) {
  auto all = c.byte();
  if (!all) return fail(all.error());
  if (*all != 0) return std::vector<bool>(static_cast<std::size_t>(n), true);
  return bit_vector(c, n);
}

// Only defined items occupy four bytes in the header; the others take no space and stay nullopt,
// so the result keeps one slot per item.
Result<std::vector<std::optional<std::uint32_t>>> digests(Cursor& c, std::uint64_t n) {
  auto defined = defined_vector(c, n);
  if (!defined) return fail(defined.error());
  std::vector<std::optional<std::uint32_t>> out(static_cast<std::size_t>(n));
  for (std::size_t i = 0; i < out.size(); ++i) {
    if ((*defined)[i]) {
      auto v = c.u32();
      if (!v) return fail(v.error());
      out[i] = *v;
    }
  }
  return out;
}

// Reads the coders, then the bind pairs, then the indexes of the packed streams. In and out
// streams are numbered across the whole folder, coder after coder, and the bind pairs and
// FolderGraph use those numbers.
Result<Folder> parse_folder(Cursor& c) {
  Folder folder;
  auto num_coders = c.count(2);
  if (!num_coders) return fail(num_coders.error());
  // Zero coders must stop here, because the number of bind pairs below is the number of outputs
  // minus one and would wrap.
  if (*num_coders == 0 || *num_coders > kMaxCodersPerFolder) {
    return fail(diag(fmt::format("folder with {} coders", *num_coders)));
  }
  std::uint64_t total_in = 0, total_out = 0;
  for (std::uint64_t i = 0; i < *num_coders; ++i) {
    auto flags = c.byte();
    if (!flags) return fail(flags.error());
    if ((*flags & 0xC0) != 0) return fail(diag("unsupported coder flags"));
    // The flag byte holds the id length in its low four bits; 0x10 announces explicit stream
    // counts and 0x20 announces properties. A coder without 0x10 keeps the default counts of
    // Coder.
    const std::size_t id_size = *flags & 0x0F;
    if (id_size > 8 || id_size > c.left()) return fail(diag("coder id runs past the header"));
    Coder coder;
    coder.method.assign(c.data + c.pos, c.data + c.pos + id_size);
    c.pos += id_size;
    if ((*flags & 0x10) != 0) {
      auto ins = c.number();
      if (!ins) return fail(ins.error());
      auto outs = c.number();
      if (!outs) return fail(outs.error());
      // Four inputs is what BCJ2 needs. build_out relies on one output per coder and refuses a
      // sub-index other than zero.
      if (*ins == 0 || *ins > 4 || *outs != 1) return fail(diag("coder with unsupported stream counts"));
      coder.num_in = static_cast<std::uint32_t>(*ins);
      coder.num_out = static_cast<std::uint32_t>(*outs);
    }
    if ((*flags & 0x20) != 0) {
      auto size = c.number();
      if (!size) return fail(size.error());
      // Checked before the pointers are formed, so the range copied below ends inside the header.
      if (*size > c.left()) return fail(diag("coder properties run past the header"));
      coder.props.assign(c.data + c.pos, c.data + c.pos + *size);
      c.pos += static_cast<std::size_t>(*size);
    }
    total_in += coder.num_in;
    total_out += coder.num_out;
    folder.coders.push_back(std::move(coder));
  }
  // Each output but the final one feeds another coder, so a folder with four outputs has three
  // bind pairs.
  const std::uint64_t num_bind = total_out - 1;
  for (std::uint64_t i = 0; i < num_bind; ++i) {
    auto in = c.number();
    if (!in) return fail(in.error());
    auto out = c.number();
    if (!out) return fail(out.error());
    if (*in >= total_in || *out >= total_out) return fail(diag("bind pair names a missing stream"));
    folder.bind_pairs.push_back({*in, *out});
  }
  // Keeps the subtraction below from wrapping. A BCJ2 coder fed by three single-input coders has 7
  // inputs and 3 bind pairs, which leaves 4 packed streams.
  if (total_in < num_bind) return fail(diag("more bind pairs than inputs"));
  const std::uint64_t num_packed = total_in - num_bind;
  // A single packed stream is not named in the header: it is the one input that no bind pair
  // feeds. Reading an index here would swallow a byte of the next property.
  if (num_packed == 1) {
    for (std::uint64_t i = 0; i < total_in; ++i) {
      const bool bound = std::any_of(folder.bind_pairs.begin(), folder.bind_pairs.end(),
                                     [&](const BindPair& b) { return b.in_index == i; });
      if (!bound) {
        folder.packed_streams.push_back(i);
        break;
      }
    }
    if (folder.packed_streams.empty()) return fail(diag("folder without a packed stream"));
  } else {
    for (std::uint64_t i = 0; i < num_packed; ++i) {
      auto idx = c.number();
      if (!idx) return fail(idx.error());
      if (*idx >= total_in) return fail(diag("packed stream names a missing input"));
      folder.packed_streams.push_back(*idx);
    }
  }
  return folder;
}

// What one streams section says, before any file is known. The section for the archive's data and
// the one inside an encoded header both land here.
struct StreamsInfo {
  std::uint64_t pack_pos = 0;
  std::vector<std::uint64_t> pack_sizes;
  std::vector<Folder> folders;
  // Per unpacked stream (file with data), in order.
  std::vector<std::uint64_t> stream_sizes;
  // Runs parallel to stream_sizes; nullopt where the header gives no checksum.
  std::vector<std::optional<std::uint32_t>> stream_crcs;
};

// Up to three sections in fixed order: packed streams, folders, substreams. Each consumes its own
// kEnd and then loads the id that follows, so `id` holds the next unhandled property at each of
// the tests below, and after the last one it must be kEnd.
Status parse_streams_info(Cursor& c, StreamsInfo& info) {
  auto id = c.byte();
  if (!id) return fail(id.error());
  if (*id == kPackInfo) {
    auto pos = c.number();
    if (!pos) return fail(pos.error());
    info.pack_pos = *pos;
    auto n = c.count();
    if (!n) return fail(n.error());
    info.pack_sizes.assign(static_cast<std::size_t>(*n), 0);
    for (;;) {
      auto prop = c.byte();
      if (!prop) return fail(prop.error());
      if (*prop == kEnd) break;
      if (*prop == kSize) {
        for (auto& s : info.pack_sizes) {
          auto v = c.number();
          if (!v) return fail(v.error());
          s = *v;
        }
      } else if (*prop == kCRC) {
        // The checksums of packed streams are not kept; reading them moves the cursor on to the
        // next property.
        auto d = digests(c, *n);
        if (!d) return fail(d.error());
      } else {
        return fail(diag("unexpected property in pack info"));
      }
    }
    id = c.byte();
    if (!id) return fail(id.error());
  }
  if (*id == kUnPackInfo) {
    if (auto s = c.expect(kFolder); !s) return s;
    auto n = c.count(2);
    if (!n) return fail(n.error());
    auto external = c.byte();
    if (!external) return fail(external.error());
    if (*external != 0) return fail(diag("external folder data is not supported"));
    for (std::uint64_t i = 0; i < *n; ++i) {
      auto folder = parse_folder(c);
      if (!folder) return fail(folder.error());
      info.folders.push_back(std::move(*folder));
    }
    // One size per out stream, in coder order, so unpack_sizes takes the same index as the out
    // side of a bind pair.
    if (auto s = c.expect(kCodersUnPackSize); !s) return s;
    for (auto& folder : info.folders) {
      std::size_t outs = 0;
      for (const auto& coder : folder.coders) outs += coder.num_out;
      for (std::size_t i = 0; i < outs; ++i) {
        auto v = c.number();
        if (!v) return fail(v.error());
        folder.unpack_sizes.push_back(*v);
      }
    }
    for (;;) {
      auto prop = c.byte();
      if (!prop) return fail(prop.error());
      if (*prop == kEnd) break;
      if (*prop == kCRC) {
        auto d = digests(c, *n);
        if (!d) return fail(d.error());
        // Checksums arrive in folder order, one slot for each folder just read. One given here
        // also counts as the file's checksum when the folder holds a single stream.
        for (std::size_t i = 0; i < info.folders.size(); ++i) info.folders[i].crc = (*d)[i];
      } else {
        return fail(diag("unexpected property in unpack info"));
      }
    }
    id = c.byte();
    if (!id) return fail(id.error());
  }
  // Without substream information every folder holds one stream.
  bool have_sizes = false;
  if (*id == kSubStreamsInfo) {
    std::uint64_t total_streams = 0;
    auto prop = c.byte();
    if (!prop) return fail(prop.error());
    if (*prop == kNumUnPackStream) {
      for (auto& folder : info.folders) {
        auto v = c.number();
        if (!v) return fail(v.error());
        // Counts are capped one by one so that the sum over the folders cannot wrap before it is
        // compared with the same cap.
        if (*v > kMaxHeaderSize) return fail(diag("implausible stream count in header"));
        folder.num_unpack_streams = *v;
      }
      prop = c.byte();
      if (!prop) return fail(prop.error());
    }
    for (const auto& folder : info.folders) total_streams += folder.num_unpack_streams;
    if (total_streams > kMaxHeaderSize) return fail(diag("implausible stream count in header"));
    if (*prop == kSize) {
      have_sizes = true;
      for (const auto& folder : info.folders) {
        if (folder.num_unpack_streams == 0) continue;
        std::uint64_t sum = 0;
        // The header stores a size for each stream but the last, which gets what is left of the
        // folder. For a folder of 100 bytes with three streams, stored sizes 30 and 50 give a
        // third size of 20.
        for (std::uint64_t i = 1; i < folder.num_unpack_streams; ++i) {
          auto v = c.number();
          if (!v) return fail(v.error());
          if (__builtin_add_overflow(sum, *v, &sum)) return fail(diag("stream sizes overflow"));
          info.stream_sizes.push_back(*v);
        }
        const std::uint64_t whole = folder.final_unpack_size();
        // Without this the size of the last stream would wrap to a huge number.
        if (sum > whole) return fail(diag("stream sizes exceed their folder"));
        info.stream_sizes.push_back(whole - sum);
      }
      prop = c.byte();
      if (!prop) return fail(prop.error());
    }
    if (!have_sizes) {
      for (const auto& folder : info.folders) {
        // Only a folder with one stream can do without stored sizes, since that stream is the
        // whole folder.
        if (folder.num_unpack_streams > 1) return fail(diag("stream sizes missing"));
        if (folder.num_unpack_streams == 1) info.stream_sizes.push_back(folder.final_unpack_size());
      }
      have_sizes = true;
    }
    // CRCs: streams of single-stream folders with a folder CRC have theirs already.
    std::uint64_t unknown = 0;
    for (const auto& folder : info.folders) {
      if (!(folder.num_unpack_streams == 1 && folder.crc)) unknown += folder.num_unpack_streams;
    }
    std::vector<std::optional<std::uint32_t>> unknown_crcs;
    while (*prop != kEnd) {
      if (*prop == kCRC) {
        auto d = digests(c, unknown);
        if (!d) return fail(d.error());
        unknown_crcs = std::move(*d);
      } else {
        return fail(diag("unexpected property in substream info"));
      }
      prop = c.byte();
      if (!prop) return fail(prop.error());
    }
    // Walks the digests that were read, which cover just the streams counted in `unknown`. If
    // folder A has one stream and its own CRC and folder B has three streams, three digests were
    // read and B uses 0 to 2. When the header had no CRC property the list is empty and these
    // streams get nullopt.
    std::size_t k = 0;
    for (const auto& folder : info.folders) {
      if (folder.num_unpack_streams == 1 && folder.crc) {
        info.stream_crcs.push_back(folder.crc);
      } else {
        for (std::uint64_t i = 0; i < folder.num_unpack_streams; ++i) {
          info.stream_crcs.push_back(k < unknown_crcs.size() ? unknown_crcs[k] : std::nullopt);
          ++k;
        }
      }
    }
    id = c.byte();
    if (!id) return fail(id.error());
  }
  // Reached with have_sizes false only when there was no substream section: each folder is then
  // one stream with the folder's own size and checksum.
  if (!have_sizes) {
    for (const auto& folder : info.folders) {
      info.stream_sizes.push_back(folder.final_unpack_size());
      info.stream_crcs.push_back(folder.crc);
    }
  }
  if (*id != kEnd) return fail(diag("unexpected property in streams info"));
  // Packed streams are numbered across the archive and folders take them in turn: after a folder
  // with four packed streams, the next one starts at index 4.
  std::uint64_t first = 0;
  for (auto& folder : info.folders) {
    folder.first_pack_stream = first;
    first += folder.packed_streams.size();
    // final_unpack_size answers 0 for such a folder, so sizes taken from it above mean nothing;
    // the refusal keeps them from reaching a Model.
    if (!folder.final_out()) return fail(diag("folder without a single final output"));
  }
  if (first > info.pack_sizes.size()) return fail(diag("folders use more packed streams than the archive has"));
  return {};
}

// Collects the properties of all files, then turns the empty-stream flags into directories, empty
// files and anti items. Streams are not attached here, so sizes and checksums are still unset when
// it returns.
Status parse_files_info(Cursor& c, Model& model) {
  auto n = c.count();
  if (!n) return fail(n.error());
  model.files.resize(static_cast<std::size_t>(*n));
  std::vector<bool> empty_stream(model.files.size(), false), empty_file, anti;
  std::uint64_t num_empty = 0;
  for (;;) {
    auto type = c.number();
    if (!type) return fail(type.error());
    if (*type == kEnd) break;
    auto size = c.number();
    if (!size) return fail(size.error());
    if (*size > c.left()) return fail(diag("file property runs past the header"));
    // Each property is read through its own cursor, cut to the declared size, while the main
    // cursor steps over the whole property at once. A property that is skipped or not read to its
    // end therefore cannot shift the next one, and a read beyond its end fails even if the header
    // goes on.
    Cursor p{c.data + c.pos, static_cast<std::size_t>(*size)};
    c.pos += static_cast<std::size_t>(*size);
    switch (*type) {
      case kEmptyStream: {
        auto bits = bit_vector(p, *n);
        if (!bits) return fail(bits.error());
        empty_stream = std::move(*bits);
        // kEmptyFile and kAnti carry one bit per entry without data, not one per file, so this
        // count has to be known before they are read. Both vectors get that length here, which
        // keeps the lookups at the end in range even if neither property appears.
        num_empty = static_cast<std::uint64_t>(std::count(empty_stream.begin(), empty_stream.end(), true));
        empty_file.assign(static_cast<std::size_t>(num_empty), false);
        anti.assign(static_cast<std::size_t>(num_empty), false);
        break;
      }
      case kEmptyFile:
      case kAnti: {
        auto bits = bit_vector(p, num_empty);
        if (!bits) return fail(bits.error());
        (*type == kEmptyFile ? empty_file : anti) = std::move(*bits);
        break;
      }
      case kName: {
        auto external = p.byte();
        if (!external) return fail(external.error());
        if (*external != 0) return fail(diag("external names are not supported"));
        for (auto& file : model.files) {
          std::u16string name;
          for (;;) {
            // The names are UTF-16, low byte first, and each ends with a zero unit. That
            // terminator has to lie inside the property too.
            if (p.left() < 2) return fail(diag("file name runs past the header"));
            const char16_t unit = static_cast<char16_t>(p.data[p.pos] | (p.data[p.pos + 1] << 8));
            p.pos += 2;
            if (unit == 0) break;
            name.push_back(unit);
          }
          std::string utf8;
          for (std::size_t i = 0; i < name.size(); ++i) {
            char32_t cp = name[i];
            if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < name.size() && name[i + 1] >= 0xDC00 && name[i + 1] <= 0xDFFF) {
              // Joins a surrogate pair: 0xD83D 0xDE00 gives 0x10000 + (0x3D << 10) + 0x200 =
              // 0x1F600. The second unit is used up with the first, hence the extra step of i.
              cp = 0x10000 + ((cp - 0xD800) << 10) + (name[i + 1] - 0xDC00);
              ++i;
            } else if (cp >= 0xD800 && cp <= 0xDFFF) {
              cp = 0xFFFD;  // a lone surrogate cannot be a file name on disk
            }
            util::append_utf8(utf8, cp);
          }
          file.name = std::move(utf8);
        }
        break;
      }
      case kWinAttributes: {
        // Here the flags for defined items come before the external byte, and only defined files
        // have a value stored.
        auto defined = defined_vector(p, *n);
        if (!defined) return fail(defined.error());
        auto external = p.byte();
        if (!external) return fail(external.error());
        if (*external != 0) return fail(diag("external attributes are not supported"));
        for (std::size_t i = 0; i < model.files.size(); ++i) {
          if ((*defined)[i]) {
            auto v = p.u32();
            if (!v) return fail(v.error());
            model.files[i].attributes = *v;
          }
        }
        break;
      }
      default: break;  // times, start positions, padding: not needed here
    }
  }
  // Counts entries without data only, matching the length of empty_file and anti. With
  // empty-stream bits 1, 0, 1 and empty-file bits 0, 1, the first file is a directory, the second
  // has data and the third is an empty file.
  std::size_t empty_index = 0;
  for (std::size_t i = 0; i < model.files.size(); ++i) {
    auto& file = model.files[i];
    if (empty_stream[i]) {
      file.has_stream = false;
      file.is_dir = !empty_file[empty_index];
      file.is_anti = anti[empty_index];
      ++empty_index;
    }
  }
  return {};
}

// Ties the streams to the files: sizes, CRCs, folders and the packed sizes shown per entry.
Status attach_streams(Model& model, const StreamsInfo& info) {
  model.pack_pos = info.pack_pos;
  model.pack_sizes = info.pack_sizes;
  model.folders = info.folders;
  std::uint64_t offset = 0;
  for (auto size : model.pack_sizes) {
    // Offsets are relative to the start of the packed area; pack_pos is added only when a reader
    // is built.
    model.pack_offsets.push_back(offset);
    if (__builtin_add_overflow(offset, size, &offset)) offset = ~std::uint64_t{0};
  }
  std::size_t folder = 0, in_folder = 0, stream = 0;
  for (auto& file : model.files) {
    if (!file.has_stream) continue;
    // A loop, not a single test, because folders with no streams may lie between two that have
    // some.
    while (folder < model.folders.size() && in_folder >= model.folders[folder].num_unpack_streams) {
      ++folder;
      in_folder = 0;
    }
    if (folder >= model.folders.size() || stream >= info.stream_sizes.size()) {
      return fail(diag("more files with data than streams"));
    }
    file.folder = folder;
    file.size = info.stream_sizes[stream];
    file.crc = stream < info.stream_crcs.size() ? info.stream_crcs[stream] : std::nullopt;
    // Files in one folder are compressed together, so no figure per file exists. The first file of
    // the folder shows the size of the folder's first packed stream and the others keep their
    // default.
    if (in_folder == 0 && !model.folders[folder].packed_streams.empty()) {
      const auto pack = model.folders[folder].first_pack_stream;
      file.compressed_size = pack < model.pack_sizes.size() ? model.pack_sizes[pack] : 0;
    }
    ++in_folder;
    ++stream;
  }
  // Files with data and streams have to match one to one; leftover streams are as much an error as
  // missing ones.
  if (stream != info.stream_sizes.size()) return fail(diag("streams without files"));
  return {};
}

// Expects the cursor just after the kHeader byte and takes the sections in their fixed order.
// Bytes after the closing kEnd are not looked at.
Result<Model> parse_plain_header(Cursor& c) {
  Model model;
  StreamsInfo info;
  auto id = c.byte();
  if (!id) return fail(id.error());
  if (*id == kArchiveProperties) {
    // These properties are stepped over by their declared size; a type of zero ends the list.
    for (;;) {
      auto type = c.number();
      if (!type) return fail(type.error());
      if (*type == 0) break;
      auto size = c.number();
      if (!size) return fail(size.error());
      if (auto s = c.skip(*size); !s) return fail(s.error());
    }
    id = c.byte();
    if (!id) return fail(id.error());
  }
  if (*id == kAdditionalStreamsInfo) return fail(diag("additional header streams are not supported"));
  if (*id == kMainStreamsInfo) {
    if (auto s = parse_streams_info(c, info); !s) return fail(s.error());
    id = c.byte();
    if (!id) return fail(id.error());
  }
  if (*id == kFilesInfo) {
    if (auto s = parse_files_info(c, model); !s) return fail(s.error());
    id = c.byte();
    if (!id) return fail(id.error());
  }
  if (*id != kEnd) return fail(diag("unexpected property in header"));
  // Comes last because it needs both sections, and runs even if one was absent. A header with only
  // empty entries passes with no streams, while files with data but no streams section are
  // refused.
  if (auto s = attach_streams(model, info); !s) return fail(s.error());
  return model;
}

// ---- decoding ----

// A packed stream read at its own offset, bounded to its size.
class PackedReader final : public ByteReader {
 public:
  // Reads by position and keeps its own offset, so several of these can share one Source, as the
  // four inputs of a BCJ2 coder do.
  PackedReader(Source& source, std::uint64_t offset, std::uint64_t size) : source_(source), offset_(offset), left_(size) {}
  Result<std::size_t> read(std::span<std::uint8_t> buffer) override {
    if (left_ == 0 || buffer.empty()) return 0;
    if (buffer.size() > left_) buffer = buffer.first(static_cast<std::size_t>(left_));
    auto n = source_.read_at(offset_, buffer);
    if (!n) return n;
    // The source ran out before the declared size. Returning zero would look like a regular end of
    // stream to the decoder behind this reader.
    if (*n == 0) return fail(diag("packed stream ends early"));
    offset_ += *n;
    left_ -= *n;
    return n;
  }

 private:
  Source& source_;
  std::uint64_t offset_;
  std::uint64_t left_;
};

bool method_is(const std::vector<std::uint8_t>& m, std::initializer_list<std::uint8_t> id) {
  return m.size() == id.size() && std::equal(m.begin(), m.end(), id.begin());
}

// Wraps raw bytes as LZMA2 uncompressed chunks so that liblzma's filters can run on any input.
class StoredLzma2 final : public ByteReader {
 public:
  explicit StoredLzma2(ByteReader& in) : in_(in) {}
  // Emits chunks made of a control byte, a two-byte length and the data, then a single zero byte
  // as the end marker. It fills the whole buffer unless the input has ended.
  Result<std::size_t> read(std::span<std::uint8_t> buffer) override {
    std::size_t done = 0;
    while (done < buffer.size()) {
      if (pending_pos_ < pending_.size()) {
        const std::size_t take = std::min(buffer.size() - done, pending_.size() - pending_pos_);
        std::memcpy(buffer.data() + done, pending_.data() + pending_pos_, take);
        pending_pos_ += take;
        done += take;
        continue;
      }
      if (ended_) break;
      // The largest chunk possible: the length is stored as size minus one in 16 bits.
      std::array<std::uint8_t, 65536> chunk{};
      std::size_t got = 0;
      // Short reads are gathered until the chunk is full. Below, a chunk that is not full is taken
      // as the end of the input, which would be wrong after a single short read.
      while (got < chunk.size()) {
        auto n = in_.read(std::span(chunk.data() + got, chunk.size() - got));
        if (!n) return n;
        if (*n == 0) break;
        got += *n;
      }
      pending_.clear();
      pending_pos_ = 0;
      // An input that is empty, or whose length is an exact multiple of 65536, ends here with only
      // the end marker.
      if (got == 0) {
        pending_.push_back(0x00);
        ended_ = true;
        continue;
      }
      // The first chunk has to reset the dictionary (0x01) or liblzma rejects the stream; later
      // chunks continue without a reset (0x02).
      pending_.push_back(first_ ? 0x01 : 0x02);
      first_ = false;
      // High byte first: 1000 bytes are stored as 999, that is 0x03 0xE7.
      pending_.push_back(static_cast<std::uint8_t>((got - 1) >> 8));
      pending_.push_back(static_cast<std::uint8_t>((got - 1) & 0xFF));
      pending_.insert(pending_.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(got));
      if (got < chunk.size()) {
        pending_.push_back(0x00);
        ended_ = true;
      }
    }
    return done;
  }

 private:
  ByteReader& in_;
  std::vector<std::uint8_t> pending_;
  std::size_t pending_pos_ = 0;
  bool first_ = true;
  bool ended_ = false;
};

// Runs a raw liblzma decoder over another reader. It serves LZMA and LZMA2 as well as the delta
// and branch filters, which differ only in the filter array given to init.
class LzmaReader final : public ByteReader {
 public:
  LzmaReader(ByteReader& in, std::uint64_t out_size) : in_(in), out_left_(out_size), input_(65536) {}
  // If init failed or never ran, the stream is still in its LZMA_STREAM_INIT state and there is
  // nothing to release.
  ~LzmaReader() override { lzma_end(&strm_); }

  // Must succeed before the first read. The memory need is computed from the filter options and
  // compared with the limit before the decoder allocates, so a header that declares a huge
  // dictionary is refused without the memory being taken.
  Status init(const lzma_filter* filters, std::uint64_t memory_limit) {
    const std::uint64_t need = lzma_raw_decoder_memusage(filters);
    if (need == UINT64_MAX) return fail(diag("unsupported LZMA properties"));
    if (need > memory_limit) {
      // The need is rounded up, so one byte over a limit of 1024 KiB reads as 1025 and not as the
      // limit itself.
      return fail(diag(
          fmt::format("decoder needs {} KiB, more than the limit of {} KiB", (need + 1023) / 1024, memory_limit / 1024)));
    }
    if (lzma_raw_decoder(&strm_, filters) != LZMA_OK) return fail(diag("unsupported LZMA properties"));
    return {};
  }

  // Returns as soon as some output exists, so a caller may get less than it asked for. Zero means
  // the end: the decoder finished or the declared size has been delivered.
  Result<std::size_t> read(std::span<std::uint8_t> buffer) override {
    if (done_ || buffer.empty() || out_left_ == 0) return 0;
    if (buffer.size() > out_left_) buffer = buffer.first(static_cast<std::size_t>(out_left_));
    strm_.next_out = buffer.data();
    strm_.avail_out = buffer.size();
    for (;;) {
      if (strm_.avail_in == 0 && !in_eof_) {
        auto n = in_.read(input_);
        if (!n) return fail(n.error());
        if (*n == 0) in_eof_ = true;
        strm_.next_in = input_.data();
        strm_.avail_in = *n;
      }
      // Once the input has ended, each further call has to pass LZMA_FINISH; liblzma does not
      // accept a return to LZMA_RUN.
      const lzma_ret rc = lzma_code(&strm_, in_eof_ ? LZMA_FINISH : LZMA_RUN);
      const std::size_t produced = buffer.size() - strm_.avail_out;
      // The stream may finish before the declared size is reached. That is not refused here;
      // decode_folder and parse_header_bytes compare the total with the declaration.
      if (rc == LZMA_STREAM_END) {
        done_ = true;
        out_left_ -= produced;
        return produced;
      }
      // LZMA_BUF_ERROR only says that no progress was possible. The loop then fetches more input,
      // or reports an early end if there is none.
      if (rc != LZMA_OK && rc != LZMA_BUF_ERROR)
        return fail(diag(fmt::format("LZMA data error ({})", static_cast<int>(rc))));
      if (produced > 0) {
        out_left_ -= produced;
        return produced;
      }
      if (in_eof_) return fail(diag("compressed data ends early"));
    }
  }

 private:
  ByteReader& in_;
  std::uint64_t out_left_;
  std::vector<std::uint8_t> input_;
  lzma_stream strm_ = LZMA_STREAM_INIT;
  bool in_eof_ = false;
  bool done_ = false;
};

// Feeds riscv_decode from a stream. The buffer holds ready_ decoded bytes from start_ on, followed
// directly by held_ bytes that could not be decoded yet because an instruction pair may continue
// in the next read.
class RiscvReader final : public ByteReader {
 public:
  explicit RiscvReader(ByteReader& in) : in_(in), buf_(65536 + 8) {}
  Result<std::size_t> read(std::span<std::uint8_t> buffer) override {
    for (;;) {
      if (ready_ > 0) {
        const std::size_t take = std::min(buffer.size(), ready_);
        std::memcpy(buffer.data(), buf_.data() + start_, take);
        start_ += take;
        ready_ -= take;
        return take;
      }
      // Move the held-back tail to the front and fill up.
      std::memmove(buf_.data(), buf_.data() + start_, held_);
      start_ = 0;
      // Nothing more can complete the tail, so it is handed out unchanged.
      if (eof_) {
        if (held_ == 0) return 0;
        ready_ = held_;
        held_ = 0;
        continue;
      }
      auto n = in_.read(std::span(buf_.data() + held_, buf_.size() - held_));
      if (!n) return n;
      if (*n == 0) {
        eof_ = true;
        continue;
      }
      const std::size_t have = held_ + *n;
      const std::size_t done = riscv_decode(buf_.data(), have, pos_);
      // Counts decoded bytes without the held tail, because riscv_decode takes this as the address
      // of the first byte in the buffer. It wraps at 32 bits like the addresses themselves.
      pos_ += static_cast<std::uint32_t>(done);
      ready_ = done;
      held_ = have - done;
      if (ready_ == 0 && held_ == buf_.size()) return fail(diag("RISC-V filter stalled"));
    }
  }

 private:
  ByteReader& in_;
  std::vector<std::uint8_t> buf_;
  std::size_t start_ = 0;
  std::size_t ready_ = 0;
  std::size_t held_ = 0;
  std::uint32_t pos_ = 0;
  bool eof_ = false;
};

// BCJ2: x86 branch targets restored from the call and jump streams under a range coder.
class Bcj2Reader final : public ByteReader {
 public:
  // The order of the readers is the order of the coder's four in streams. The output size is
  // needed because the streams carry no end mark of their own.
  Bcj2Reader(ByteReader& main, ByteReader& call, ByteReader& jump, ByteReader& rc, std::uint64_t out_size)
      : main_(main), call_(call), jump_(jump), rc_(rc), out_left_(out_size) {
    // Half of 2048: at the start, converted and unconverted branches are equally likely.
    for (auto& p : probs_) p = 1024;
  }
  Result<std::size_t> read(std::span<std::uint8_t> buffer) override {
    // The range decoder is primed with five bytes on the first read, not in the constructor, where
    // a failure could not be returned.
    if (!started_) {
      started_ = true;
      for (int i = 0; i < 5; ++i) {
        auto b = next(rc_, rc_buf_);
        if (!b) return fail(b.error());
        code_ = (code_ << 8) | *b;
      }
    }
    std::size_t out = 0;
    while (out < buffer.size() && out_left_ > 0) {
      // A restored operand may straddle two calls, so its bytes wait here. They bypass the opcode
      // test below, as operand bytes are not instructions.
      if (pending_len_ > 0) {
        buffer[out++] = pending_[4 - pending_len_];
        --pending_len_;
        --out_left_;
        ++ip_;
        continue;
      }
      auto b = next(main_, main_buf_);
      if (!b) return fail(b.error());
      buffer[out++] = *b;
      --out_left_;
      ++ip_;
      // Matches E8 and E9, and the second byte of the 0F 80 to 0F 8F conditional jumps. Only after
      // these does the range coder hold a bit telling whether the operand was moved to another
      // stream.
      const bool is_jump = (*b & 0xFE) == 0xE8 || (prev_ == 0x0F && (*b & 0xF0) == 0x80);
      if (!is_jump) {
        prev_ = *b;
        continue;
      }
      if (out_left_ == 0) break;
      // E8 has one probability per preceding byte, E9 has one, and the conditional jumps share
      // one: 256 + 1 + 1 = 258.
      std::uint16_t& prob = *b == 0xE8 ? probs_[prev_] : *b == 0xE9 ? probs_[256] : probs_[257];
      // The probability is that of a zero bit, in units of 1/2048. In the initial state the bound
      // is 0x1FFFFF * 1024 = 0x7FFFFC00, and a code below it means that the operand stayed in the
      // main stream.
      const std::uint32_t bound = (range_ >> 11) * prob;
      if (code_ < bound) {
        range_ = bound;
        // Moves 1/32 of the way towards the bit just seen: from 1024 to 1056 after a zero, to 992
        // after a one.
        prob = static_cast<std::uint16_t>(prob + ((2048 - prob) >> 5));
        if (auto s = normalize(); !s) return fail(s.error());
        prev_ = *b;
        continue;
      }
      range_ -= bound;
      code_ -= bound;
      prob = static_cast<std::uint16_t>(prob - (prob >> 5));
      if (auto s = normalize(); !s) return fail(s.error());
      ByteReader& src = *b == 0xE8 ? call_ : jump_;
      Buffer& src_buf = *b == 0xE8 ? call_buf_ : jump_buf_;
      std::uint32_t v = 0;
      // Operands are stored high byte first in the call and jump streams, but x86 wants them low
      // byte first.
      for (int i = 0; i < 4; ++i) {
        auto x = next(src, src_buf);
        if (!x) return fail(x.error());
        v = (v << 8) | *x;
      }
      // The stored value is the absolute target, and x86 counts from the following instruction.
      // ip_ has already passed the opcode, so that address is ip_ + 4: for an opcode at 0x100 and
      // a target of 0x200, the operand is 0x200 - 0x105 = 0xFB.
      const std::uint32_t dest = v - static_cast<std::uint32_t>(ip_ + 4);
      pending_[0] = static_cast<std::uint8_t>(dest);
      pending_[1] = static_cast<std::uint8_t>(dest >> 8);
      pending_[2] = static_cast<std::uint8_t>(dest >> 16);
      pending_[3] = static_cast<std::uint8_t>(dest >> 24);
      pending_len_ = 4;
      // The next byte of the main stream follows this operand in the output, so the operand's last
      // byte is its predecessor.
      prev_ = pending_[3];
    }
    return out;
  }

 private:
  struct Buffer {
    std::array<std::uint8_t, 4096> data{};
    std::size_t pos = 0, len = 0;
  };
  Result<std::uint8_t> next(ByteReader& in, Buffer& buf) {
    if (buf.pos == buf.len) {
      auto n = in.read(buf.data);
      if (!n) return fail(n.error());
      // The reader asks for a byte only while output is still owed, so an exhausted stream is an
      // error, not an end.
      if (*n == 0) return fail(diag("BCJ2 stream ends early"));
      buf.pos = 0;
      buf.len = *n;
    }
    return buf.data[buf.pos++];
  }
  Status normalize() {
    // One byte is always enough. Probabilities stay between 31 and 2017, so from 1 << 24 the range
    // shrinks to no less than 8192 * 31 = 253952, and times 256 that is above 1 << 24 again.
    if (range_ < (1u << 24)) {
      auto b = next(rc_, rc_buf_);
      if (!b) return fail(b.error());
      range_ <<= 8;
      code_ = (code_ << 8) | *b;
    }
    return {};
  }

  ByteReader& main_;
  ByteReader& call_;
  ByteReader& jump_;
  ByteReader& rc_;
  Buffer main_buf_, call_buf_, jump_buf_, rc_buf_;
  std::uint64_t out_left_;
  // Output position counted over both plain and restored bytes, since branch targets are relative
  // to it.
  std::uint64_t ip_ = 0;
  std::array<std::uint16_t, 258> probs_{};
  std::uint32_t range_ = 0xFFFFFFFF;
  std::uint32_t code_ = 0;
  std::uint8_t prev_ = 0;
  std::array<std::uint8_t, 4> pending_{};
  int pending_len_ = 0;
  bool started_ = false;
};

// Builds the reader chain of a folder's final output; owns every piece.
class FolderGraph {
 public:
  // Keeps references to the model, the folder and the source, so all three must outlive the graph.
  FolderGraph(const Model& model, const Folder& folder, Source& source, std::uint64_t memory_limit_bytes)
      : model_(model), folder_(folder), source_(source), memory_(memory_limit_bytes) {}

  // The reader it returns belongs to the graph and dies with it. Call it once per graph: a second
  // call finds the output already used and fails.
  Result<ByteReader*> output() {
    auto final_out = folder_.final_out();
    if (!final_out) return fail(diag("folder without a single final output"));
    return build_out(*final_out, 0);
  }

 private:
  // The coder that owns an out stream, and the first in stream of each coder.
  std::pair<std::size_t, std::uint64_t> coder_of_out(std::uint64_t out) const {
    std::uint64_t o = 0;
    for (std::size_t i = 0; i < folder_.coders.size(); ++i) {
      if (out < o + folder_.coders[i].num_out) return {i, out - o};
      o += folder_.coders[i].num_out;
    }
    // One past the last coder, which build_out checks for and refuses.
    return {folder_.coders.size(), 0};
  }
  std::uint64_t first_in_of(std::size_t coder) const {
    std::uint64_t i = 0;
    for (std::size_t k = 0; k < coder; ++k) i += folder_.coders[k].num_in;
    return i;
  }

  // Resolves one input of a coder: either a packed stream of the archive or, through a bind pair,
  // the output of another coder, which is built first.
  Result<ByteReader*> build_in(std::uint64_t in, int depth) {
    for (std::size_t k = 0; k < folder_.packed_streams.size(); ++k) {
      if (folder_.packed_streams[k] == in) {
        // The position in the folder's own list, shifted to archive numbering: entry 2 of a folder
        // whose streams start at 4 is packed stream 6.
        const std::uint64_t pack = folder_.first_pack_stream + k;
        if (pack >= model_.pack_sizes.size()) return fail(diag("packed stream missing"));
        // Pack positions count from the end of the 32-byte start header, hence the 32 in the sum.
        std::uint64_t offset = 0;
        if (__builtin_add_overflow(model_.pack_pos, 32 + model_.pack_offsets[pack], &offset)) {
          return fail(diag("packed stream offset overflows"));
        }
        return keep(std::make_unique<PackedReader>(source_, offset, model_.pack_sizes[pack]));
      }
    }
    for (const auto& bind : folder_.bind_pairs) {
      if (bind.in_index == in) return build_out(bind.out_index, depth + 1);
    }
    return fail(diag("coder input is neither bound nor packed"));
  }

  // Works backwards: it finds the coder that produces the output, builds that coder's inputs by
  // recursion and puts the matching reader on top.
  Result<ByteReader*> build_out(std::uint64_t out, int depth) {
    // An output can have one consumer only, because a reader cannot be read twice. Recording each
    // use stops cycles and also two inputs bound to the same output.
    if (depth > static_cast<int>(kMaxCodersPerFolder) || !used_outs_.insert(out).second) {
      return fail(diag("bind pairs form a cycle"));
    }
    const auto [index, sub] = coder_of_out(out);
    if (index >= folder_.coders.size() || sub != 0) return fail(diag("bind pair names a missing coder"));
    const Coder& coder = folder_.coders[index];
    const std::uint64_t out_size = out < folder_.unpack_sizes.size() ? folder_.unpack_sizes[out] : 0;
    const std::uint64_t first_in = first_in_of(index);
    const auto& m = coder.method;
    // Handled before the others because it is the only coder here with more than one input.
    if (method_is(m, {0x03, 0x03, 0x01, 0x1B})) {
      if (coder.num_in != 4) return fail(diag("BCJ2 needs four inputs"));
      std::array<ByteReader*, 4> ins{};
      for (std::uint32_t i = 0; i < 4; ++i) {
        auto r = build_in(first_in + i, depth);
        if (!r) return r;
        ins[i] = *r;
      }
      return keep(std::make_unique<Bcj2Reader>(*ins[0], *ins[1], *ins[2], *ins[3], out_size));
    }
    if (coder.num_in != 1) return fail(diag("coder with several inputs is not supported"));
    auto input = build_in(first_in, depth);
    if (!input) return input;
    ByteReader& in = **input;
    // LimitedReader gives the output its declared size where the reader underneath is not told
    // one; LzmaReader and Bcj2Reader take the size themselves.
    if (method_is(m, {0x00})) return keep(std::make_unique<LimitedReader>(in, out_size));
    if (method_is(m, {0x04, 0x02, 0x02})) {
      auto bz = keep(make_bzip2_reader(in, true, 65536));
      return keep(std::make_unique<LimitedReader>(*bz, out_size));
    }
    if (method_is(m, {0x0B})) {
      if (!coder.props.empty()) return fail(diag("RISC-V filter with a start offset is not supported"));
      auto rv = keep(std::make_unique<RiscvReader>(in));
      return keep(std::make_unique<LimitedReader>(*rv, out_size));
    }
    lzma_options_lzma lzma_opts{};
    lzma_options_delta delta_opts{};
    lzma_options_bcj bcj_opts{};
    std::array<lzma_filter, 3> filters{};
    // liblzma stops reading the array at LZMA_VLI_UNKNOWN. Filling all three slots keeps it
    // terminated whether one or two filters are set below.
    filters.fill(lzma_filter{LZMA_VLI_UNKNOWN, nullptr});
    if (method_is(m, {0x03, 0x01, 0x01})) {
      if (coder.props.size() != 5) return fail(diag("LZMA properties are malformed"));
      const std::uint8_t d = coder.props[0];
      if (d >= 9 * 5 * 5) return fail(diag("LZMA properties are malformed"));
      // One byte packs three parameters as (pb * 5 + lp) * 9 + lc. 0x5D is 93, so lc is 93 % 9 =
      // 3, lp is 10 % 5 = 0 and pb is 93 / 45 = 2.
      lzma_opts.lc = d % 9;
      lzma_opts.lp = (d / 9) % 5;
      lzma_opts.pb = d / 45;
      // A window larger than declared decodes valid data to the same bytes, so small values are
      // raised to the library's minimum.
      lzma_opts.dict_size = std::max<std::uint32_t>(le32(coder.props.data() + 1), LZMA_DICT_SIZE_MIN);
      // The size is known from the header, but a stream may still carry an end marker; this flag
      // lets the decoder accept one.
      lzma_opts.ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
      lzma_opts.ext_size_low = static_cast<std::uint32_t>(out_size);
      lzma_opts.ext_size_high = static_cast<std::uint32_t>(out_size >> 32);
      filters[0] = {LZMA_FILTER_LZMA1EXT, &lzma_opts};
      auto r = std::make_unique<LzmaReader>(in, out_size);
      if (auto s = r->init(filters.data(), memory_); !s) return fail(s.error());
      return keep(std::move(r));
    }
    if (method_is(m, {0x21})) {
      if (coder.props.size() != 1 || coder.props[0] > 40) return fail(diag("LZMA2 properties are malformed"));
      const std::uint8_t p = coder.props[0];
      // The low bit picks a factor of 2 or 3 and the rest a power of two: 24 gives 2 << 23 = 16
      // MiB, 25 gives 3 << 23 = 24 MiB. Code 40 is set apart because 2 << 31 does not fit in 32
      // bits.
      lzma_opts.dict_size = p == 40 ? 0xFFFFFFFFu : (2u | (p & 1u)) << (p / 2 + 11);
      lzma_opts.dict_size = std::max<std::uint32_t>(lzma_opts.dict_size, LZMA_DICT_SIZE_MIN);
      filters[0] = {LZMA_FILTER_LZMA2, &lzma_opts};
      auto r = std::make_unique<LzmaReader>(in, out_size);
      if (auto s = r->init(filters.data(), memory_); !s) return fail(s.error());
      return keep(std::move(r));
    }
    // The branch and delta filters run through liblzma behind a stored LZMA2 wrapper.
    lzma_vli filter_id = LZMA_VLI_UNKNOWN;
    void* filter_opts = nullptr;
    if (method_is(m, {0x03})) {
      if (coder.props.size() != 1) return fail(diag("Delta properties are malformed"));
      delta_opts.type = LZMA_DELTA_TYPE_BYTE;
      // The distance is stored minus one, so property bytes 0 to 255 mean 1 to 256.
      delta_opts.dist = coder.props[0] + 1u;
      filter_id = LZMA_FILTER_DELTA;
      filter_opts = &delta_opts;
    } else {
      struct Bcj {
        std::initializer_list<std::uint8_t> id;
        lzma_vli filter;
      };
      // An id that matches no entry leaves filter_id unknown, and the refusal names it in hex. To
      // support another branch filter of liblzma, add its id here.
      const Bcj known[] = {{{0x03, 0x03, 0x01, 0x03}, LZMA_FILTER_X86},
                           {{0x03, 0x03, 0x02, 0x05}, LZMA_FILTER_POWERPC},
                           {{0x03, 0x03, 0x04, 0x01}, LZMA_FILTER_IA64},
                           {{0x03, 0x03, 0x05, 0x01}, LZMA_FILTER_ARM},
                           {{0x03, 0x03, 0x07, 0x01}, LZMA_FILTER_ARMTHUMB},
                           {{0x03, 0x03, 0x08, 0x05}, LZMA_FILTER_SPARC},
                           {{0x0A}, LZMA_FILTER_ARM64}};
      for (const auto& k : known) {
        if (method_is(m, k.id)) filter_id = k.filter;
      }
      if (filter_id == LZMA_VLI_UNKNOWN) {
        std::string hex;
        for (auto b : m) hex += fmt::format("{:02X}", b);
        return fail(diag(fmt::format("unsupported method {}", hex.empty() ? "(empty)" : hex)));
      }
      // The start offset is optional. Without it filter_opts stays null, which liblzma takes as
      // offset zero.
      if (coder.props.size() == 4) {
        bcj_opts.start_offset = le32(coder.props.data());
        filter_opts = &bcj_opts;
      } else if (!coder.props.empty()) {
        return fail(diag("branch filter properties are malformed"));
      }
    }
    // liblzma does not accept a delta or branch filter as the last one of a chain, so the plain
    // bytes are dressed up as LZMA2 for the decoder to unwrap.
    auto wrapped = keep(std::make_unique<StoredLzma2>(in));
    // Stored chunks contain no back references, so the smallest dictionary is enough.
    lzma_opts.dict_size = LZMA_DICT_SIZE_MIN;
    // Filters are listed in encoding order with LZMA2 last; the decoder undoes them from the end.
    filters[0] = {filter_id, filter_opts};
    filters[1] = {LZMA_FILTER_LZMA2, &lzma_opts};
    auto r = std::make_unique<LzmaReader>(*wrapped, out_size);
    if (auto s = r->init(filters.data(), memory_); !s) return fail(s.error());
    return keep(std::move(r));
  }

  // The readers live on the heap, so the pointers and references between them stay valid when the
  // vector grows.
  ByteReader* keep(std::unique_ptr<ByteReader> reader) {
    parts_.push_back(std::move(reader));
    return parts_.back().get();
  }

  const Model& model_;
  const Folder& folder_;
  Source& source_;
  std::uint64_t memory_;
  std::set<std::uint64_t> used_outs_;
  std::vector<std::unique_ptr<ByteReader>> parts_;
};

// Sits directly on the folder's output, below the readers made per file, so it sees what all the
// files of the folder took together.
class CountingReader final : public ByteReader {
 public:
  explicit CountingReader(ByteReader& in) : in_(in) {}
  Result<std::size_t> read(std::span<std::uint8_t> buffer) override {
    auto n = in_.read(buffer);
    if (n) count_ += *n;
    return n;
  }
  std::uint64_t count() const { return count_; }

 private:
  ByteReader& in_;
  std::uint64_t count_ = 0;
};

// Reading to the end matters even though the bytes are dropped: it moves the shared stream to the
// start of the next file and lets the checksum cover the whole file.
Status drain(ByteReader& reader) {
  std::array<std::uint8_t, 65536> sink{};
  for (;;) {
    auto n = reader.read(sink);
    if (!n) return fail(n.error());
    if (*n == 0) return {};
  }
}

// Reads a whole stream into memory, at most `limit` bytes.
Result<std::vector<std::uint8_t>> read_all(ByteReader& reader, std::uint64_t limit) {
  std::vector<std::uint8_t> out;
  std::array<std::uint8_t, 65536> chunk{};
  for (;;) {
    auto n = reader.read(chunk);
    if (!n) return fail(n.error());
    if (*n == 0) return out;
    // Tested before the chunk is appended, so the result never grows past the limit whatever the
    // decoder delivers.
    if (out.size() + *n > limit) return fail(diag("decoded header exceeds 4 MiB"));
    out.insert(out.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

// The source may return less than was asked for, so it is read until the buffer is full; an end
// before that is an error. The buffer is allocated up front, so callers cap the size first.
Result<std::vector<std::uint8_t>> read_exact_at(Source& source, std::uint64_t offset, std::uint64_t size) {
  std::vector<std::uint8_t> out(static_cast<std::size_t>(size));
  std::size_t done = 0;
  while (done < out.size()) {
    auto n = source.read_at(offset + done, std::span(out.data() + done, out.size() - done));
    if (!n) return fail(n.error());
    if (*n == 0) return fail(diag("archive ends early"));
    done += *n;
  }
  return out;
}

// Each pass either parses a plain header or decodes an encoded one and tries again on the result.
// With four passes, a plain header may be wrapped up to three times; the bound stops a header that
// keeps unpacking to another encoded one.
Result<Model> parse_header_bytes(Source& source, std::vector<std::uint8_t> header) {
  for (int level = 0; level < 4; ++level) {
    Cursor c{header.data(), header.size()};
    auto id = c.byte();
    if (!id) return fail(id.error());
    if (*id == kHeader) return parse_plain_header(c);
    if (*id != kEncodedHeader) return fail(diag("no header found"));
    StreamsInfo info;
    if (auto s = parse_streams_info(c, info); !s) return fail(s.error());
    if (info.folders.empty()) return fail(diag("encoded header without a folder"));
    const Folder& folder = info.folders[0];
    // Restricts header coders to simple chains, which rules out BCJ2 here.
    for (const auto& coder : folder.coders) {
      if (coder.num_in != 1 || coder.num_out != 1) return fail(diag("encoded header coder with several streams"));
    }
    const std::uint64_t size = folder.final_unpack_size();
    if (size > kMaxHeaderSize) return fail(diag("decoded header exceeds 4 MiB"));
    // A makeshift model: FolderGraph takes only the pack position, sizes and offsets from it, and
    // the files are not known yet.
    Model header_model;
    header_model.pack_pos = info.pack_pos;
    header_model.pack_sizes = info.pack_sizes;
    std::uint64_t offset = 0;
    for (auto s : info.pack_sizes) {
      header_model.pack_offsets.push_back(offset);
      if (__builtin_add_overflow(offset, s, &offset)) return fail(diag("packed stream sizes overflow"));
    }
    FolderGraph graph(header_model, folder, source, kHeaderDecoderMemoryKib * 1024);
    auto out = graph.output();
    if (!out) return fail(out.error());
    Crc32Reader checked(**out, folder.crc);
    auto decoded = read_all(checked, kMaxHeaderSize);
    if (!decoded) return fail(decoded.error());
    // A decoder that finishes early ends without an error, so a short header is caught here.
    if (decoded->size() != size) return fail(diag("decoded header size differs from its declaration"));
    // Replaces the bytes that this pass's cursor points into; the next pass makes a new cursor.
    header = std::move(*decoded);
  }
  return fail(diag("header encoded too many times"));
}

}  // namespace

// The output that no bind pair consumes. With two coders and a bind pair that uses out stream 1,
// the answer is 0. There is no answer if none or more than one is left over.
std::optional<std::uint64_t> Folder::final_out() const {
  std::uint64_t total_out = 0;
  for (const auto& coder : coders) total_out += coder.num_out;
  std::optional<std::uint64_t> found;
  for (std::uint64_t o = 0; o < total_out; ++o) {
    const bool bound = std::any_of(bind_pairs.begin(), bind_pairs.end(),
                                   [&](const BindPair& b) { return b.out_index == o; });
    if (!bound) {
      if (found) return std::nullopt;
      found = o;
    }
  }
  return found;
}

// Answers 0 if there is no single final output or its size was not given.
std::uint64_t Folder::final_unpack_size() const {
  const auto out = final_out();
  if (!out || *out >= unpack_sizes.size()) return 0;
  return unpack_sizes[*out];
}

// Tells whether a coder is LZMA, LZMA2 or bzip2, by the same ids that build_out matches.
bool is_memory_heavy(const std::vector<std::uint8_t>& method) {
  return method_is(method, {0x03, 0x01, 0x01}) || method_is(method, {0x21}) || method_is(method, {0x04, 0x02, 0x02});
}

// The start header is 32 bytes: signature, two version bytes, a CRC at 8, then 20 bytes covered by
// that CRC, which give the offset, size and CRC of the next header. Only the major version is
// checked.
Result<Model> parse(Source& source) {
  auto start = read_exact_at(source, 0, 32);
  if (!start) return fail(start.error());
  const std::uint8_t* h = start->data();
  if (!std::equal(kSignature, kSignature + 6, h)) return fail(diag("not a 7z archive"));
  if (h[6] != 0) return fail(diag(fmt::format("unsupported 7z version {}.{}", h[6], h[7])));
  const std::uint32_t start_crc = le32(h + 8);
  const bool all_zero = start_crc == 0 && std::all_of(h + 12, h + 32, [](std::uint8_t b) { return b == 0; });
  if (all_zero) {
    // An archive whose writer never finished the start header: search its end for a header.
    const std::uint64_t length = source.length();
    if (length <= 32) return fail(diag("no header found"));
    // The start header is left out of the window, so the search never mistakes its bytes for a
    // header.
    const std::uint64_t window = std::min<std::uint64_t>(length - 32, kEndHeaderSearchWindow);
    auto tail = read_exact_at(source, length - window, window);
    if (!tail) return fail(tail.error());
    for (std::uint64_t i = window; i-- > 0;) {
      const std::uint8_t b = (*tail)[static_cast<std::size_t>(i)];
      if (b != kHeader && b != kEncodedHeader) continue;
      std::vector<std::uint8_t> candidate(tail->begin() + static_cast<std::ptrdiff_t>(i), tail->end());
      auto model = parse_header_bytes(source, std::move(candidate));
      if (model) return model;
      // Other failures only mean that this position was not a header, and the search goes on; a
      // cancellation has to end it.
      if (model.error().kind() == ErrorKind::Cancelled) return model;
    }
    return fail(diag("no header found"));
  }
  if (crc32_update(0, std::span(h + 12, 20)) != start_crc) return fail(diag("start header CRC mismatch"));
  const std::uint64_t next_offset = le64(h + 12);
  const std::uint64_t next_size = le64(h + 20);
  const std::uint32_t next_crc = le32(h + 28);
  std::uint64_t end = 0;
  // Both additions are checked, since a wrapped sum could pass for a position inside the archive.
  if (__builtin_add_overflow(next_offset, 32, &end) || __builtin_add_overflow(end, next_size, &end) ||
      end > source.length()) {
    return fail(diag("next header lies outside the archive"));
  }
  if (next_size > kMaxHeaderSize) return fail(diag("next header exceeds 4 MiB"));
  // No next header at all is an archive without entries, not an error.
  if (next_size == 0) return Model{};
  auto header = read_exact_at(source, next_offset + 32, next_size);
  if (!header) return fail(header.error());
  if (crc32_update(0, *header) != next_crc) return fail(diag("next header CRC mismatch"));
  return parse_header_bytes(source, std::move(*header));
}

// The caller must pass an index below model.folders.size(); it is used unchecked. The reader given
// to `visit` belongs to this call and must not be kept after the visit returns.
Status decode_folder(const Model& model, std::size_t folder_index, Source& source, std::uint64_t memory_limit_kib,
                     const FileVisitor& visit) {
  const Folder& folder = model.folders[folder_index];
  FolderGraph graph(model, folder, source, memory_limit_kib * 1024);
  auto out = graph.output();
  if (!out) return fail(out.error());
  CountingReader counted(**out);
  // Files were tied to streams in this same order, so walking them in header order meets each one
  // at its place in the folder's output.
  for (const auto& file : model.files) {
    if (!file.folder || *file.folder != folder_index) continue;
    LimitedReader bounded(counted, file.size);
    Crc32Reader checked(bounded, file.crc);
    if (auto s = visit(file, checked); !s) return s;
    // The visitor may stop reading early; what it left is consumed here, or the next file would
    // start in the middle of this one.
    if (auto s = drain(checked); !s) return s;
  }
  // File sizes add up to the folder size by the way they were derived, so a difference means that
  // the decoder stopped short. If 90 of 100 bytes arrive, this is where the total is compared.
  if (counted.count() != folder.final_unpack_size()) {
    return fail(diag(fmt::format("folder decoded to {} bytes, {} declared", counted.count(), folder.final_unpack_size())));
  }
  return {};
}

// Turns absolute addresses back into pc-relative ones, in place, and returns how many bytes are
// finished. The caller must present the rest, at most seven bytes, again at the front of the next
// block with now_pos advanced by the result.
std::size_t riscv_decode(std::uint8_t* buffer, std::size_t size, std::uint32_t now_pos) {
  auto read32le = [](const std::uint8_t* p) { return le32(p); };
  auto read32be = [](const std::uint8_t* p) {
    return (static_cast<std::uint32_t>(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
  };
  auto write32le = [](std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
    p[2] = static_cast<std::uint8_t>(v >> 16);
    p[3] = static_cast<std::uint8_t>(v >> 24);
  };
  if (size < 8) return 0;
  // Each position needs eight bytes of lookahead, the length of an AUIPC with the instruction
  // after it. The step is two bytes because compressed instructions allow that alignment.
  const std::size_t last = size - 8;
  std::size_t i = 0;
  for (; i <= last; i += 2) {
    std::uint32_t inst = buffer[i];
    if (inst == 0xEF) {
      const std::uint32_t b1 = buffer[i + 1];
      // With the byte 0xEF this leaves only JAL with x1 or x5 as its link register, the usual ones
      // for calls.
      if ((b1 & 0x0D) != 0) continue;
      const std::uint32_t b2 = buffer[i + 2];
      const std::uint32_t b3 = buffer[i + 3];
      const std::uint32_t pc = now_pos + static_cast<std::uint32_t>(i);
      // The stored target has its high bits first; the lines after the subtraction scatter the
      // offset into JAL's own bit order. At pc 0x100, EF 00 01 00 holds target 0x200, the offset
      // is 0x100 and the bytes become EF 00 00 10.
      std::uint32_t addr = ((b1 & 0xF0) << 13) | (b2 << 9) | (b3 << 1);
      addr -= pc;
      buffer[i + 1] = static_cast<std::uint8_t>((b1 & 0x0F) | ((addr >> 8) & 0xF0));
      buffer[i + 2] = static_cast<std::uint8_t>(((addr >> 16) & 0x0F) | ((addr >> 7) & 0x10) | ((addr << 4) & 0xE0));
      buffer[i + 3] = static_cast<std::uint8_t>(((addr >> 4) & 0x7F) | ((addr >> 13) & 0x80));
      // Together with the loop's own step of two this passes the whole instruction; the similar
      // sums below work the same way.
      i += 4 - 2;
    } else if ((inst & 0x7F) == 0x17) {
      std::uint32_t inst2 = 0;
      inst |= static_cast<std::uint32_t>(buffer[i + 1]) << 8;
      inst |= static_cast<std::uint32_t>(buffer[i + 2]) << 16;
      inst |= static_cast<std::uint32_t>(buffer[i + 3]) << 24;
      // The destination register separates two cases. x0 or x2 can mark a pair whose address was
      // converted; with another register, the pair may be one that the encoder rewrote to keep it
      // apart from converted ones.
      if ((inst & 0xE80) != 0) {
        inst2 = read32le(buffer + i + 4);
        // Requires the second word to be a 32-bit instruction (low two bits set) whose base
        // register equals the AUIPC's destination; otherwise the two are not a pair and stay as
        // they are.
        if ((((inst << 8) ^ (inst2 - 3)) & 0xF8003) != 0) {
          i += 6 - 2;
          continue;
        }
        // This form needs no address arithmetic: the two words are only put back into their
        // original layout.
        std::uint32_t addr = inst & 0xFFFFF000;
        addr += inst2 >> 20;
        inst = 0x17 | (2 << 7) | (inst2 << 12);
        inst2 = addr;
      } else {
        const std::uint32_t inst2_rs1 = inst >> 27;
        // Two tests in one unsigned comparison. The shift leaves zero only if the low 14 bits
        // equal 0x3117, and a non-zero result is at least 1 << 18, above the 29 that the right
        // side can reach. With zero on the left, registers x0 and x2 still fail, because masking
        // with 0x1D makes them zero as well.
        if (((inst - 0x3117) << 18) >= (inst2_rs1 & 0x1D)) {
          i += 4 - 2;
          continue;
        }
        std::uint32_t addr = read32be(buffer + i + 4);
        addr -= now_pos + static_cast<std::uint32_t>(i);
        inst2 = (inst >> 12) | (addr << 20);
        // The second instruction sign-extends its low 12 bits, so the upper part is rounded to
        // make up for it. For an offset of 0x1800 the low part counts as -0x800 and the upper part
        // becomes 0x2000.
        inst = 0x17 | (inst2_rs1 << 7) | ((addr + 0x800) & 0xFFFFF000);
      }
      write32le(buffer + i, inst);
      write32le(buffer + i + 4, inst2);
      i += 8 - 2;
    }
  }
  // May lie past `last` after a long step, but not past size.
  return i;
}

}  // namespace vlm::archive::sevenz
