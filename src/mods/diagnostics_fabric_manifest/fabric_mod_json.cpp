/*
 * Finds `fabric.mod.json` in a jar and reads its id and version straight from the ZIP structures.
 * The path runs from the end record through the central directory to the manifest's local header,
 * data and optional descriptor, then through inflation, CRC and JSON checks. Each stage relies on
 * bounds proved by the one before, so the order of the checks matters. Broken structure or content
 * gives Invalid, exceeded limits give Limited, and Absent needs a directory that passed its walk
 * or an empty archive. Reading moves the descriptor's file position.
 */
#include "mods/diagnostics_fabric_manifest/fabric_mod_json.hpp"

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <optional>
#include <string_view>

#include "core/json/record.hpp"
#include "core/util/utf8.hpp"
#include "files/archive/zip_extra_fields.hpp"

namespace vlm::diagnostics {

struct FabricMetadata {
  std::uint8_t schema_version = 0;
  std::string id;
  std::string version;
};

}  // namespace vlm::diagnostics

template <>
struct vlm::json::Record<vlm::diagnostics::FabricMetadata> {
  static constexpr std::string_view name = "Metadata";
  static constexpr auto fields = std::tuple{field("schemaVersion", &vlm::diagnostics::FabricMetadata::schema_version),
                                            field("id", &vlm::diagnostics::FabricMetadata::id),
                                            field("version", &vlm::diagnostics::FabricMetadata::version)};
  // Manifests hold many more keys than these three; without skipping, ordinary ones would be
  // refused.
  static constexpr UnknownKeys unknown = UnknownKeys::Skip;
};

namespace vlm::diagnostics {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Status = ManifestOutcome::Status;

constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kCentralSignature = 0x02014b50;
constexpr std::uint32_t kLocalSignature = 0x04034b50;
constexpr std::uint32_t kDescriptorSignature = 0x08074b50;
// The 22-byte end record plus the longest comment a 16-bit length allows: 22 + 65,535.
constexpr std::uint64_t kMaxTail = 65'557;
constexpr std::string_view kManifestName = "fabric.mod.json";

// Little-endian and without a bounds check: the caller must have made sure that the bytes exist.
std::uint16_t u16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
std::uint32_t u32(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
         (static_cast<std::uint32_t>(b[at + 2]) << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

// Gives all `length` bytes or nothing; reaching the end of the file early counts as failure. The
// buffer is allocated before reading, so callers limit the length first. A length of zero gives an
// empty buffer.
std::optional<Bytes> read_exact_at(int fd, std::uint64_t offset, std::uint64_t length) {
  if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) != static_cast<off_t>(offset)) return std::nullopt;
  Bytes out(static_cast<std::size_t>(length));
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::read(fd, out.data() + done, out.size() - done);
    if (n <= 0) return std::nullopt;
    done += static_cast<std::size_t>(n);
  }
  return out;
}

ManifestOutcome outcome(Status status) { return {status, {}, {}}; }

bool is_mod_id(std::string_view id) {
  if (id.size() < 2 || id.size() > 64 || id[0] < 'a' || id[0] > 'z') return false;
  return std::ranges::all_of(
      id, [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-'; });
}

bool is_version(std::string_view v) {
  const auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  if (v.empty() || v.size() > 128 || !alnum(v[0])) return false;
  return std::ranges::all_of(v, [&](char c) { return alnum(c) || c == '+' || c == '-' || c == '.' || c == '_'; });
}

// The manifest's values from the central directory, kept so that the local header and descriptor
// can be compared with them.
struct Manifest {
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint32_t crc = 0;
  std::uint32_t compressed = 0;
  std::uint32_t uncompressed = 0;
  std::uint64_t local = 0;
};

// The raw deflate stream inflated in one pass; it must end, use every input byte and give
// exactly `expected` bytes.
std::optional<Bytes> inflate_raw(const Bytes& input, std::uint32_t expected) {
  // The spare byte exposes a stream that is too long: with 10 expected, one that yields 11 ends
  // with total_out 11 and is refused.
  Bytes out(static_cast<std::size_t>(expected) + 1);
  z_stream stream{};
  // Negative window bits select raw deflate, as ZIP data has no zlib header.
  if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) return std::nullopt;
  stream.next_in = const_cast<Bytef*>(input.data());
  stream.avail_in = static_cast<uInt>(input.size());
  stream.next_out = out.data();
  stream.avail_out = static_cast<uInt>(out.size());
  const int rc = inflate(&stream, Z_FINISH);
  const bool ok = rc == Z_STREAM_END && stream.avail_in == 0 && stream.total_out == expected;
  inflateEnd(&stream);
  if (!ok) return std::nullopt;
  out.resize(expected);
  return out;
}

}  // namespace

// A candidate counts when its comment length reaches exactly to the end of the tail: in a 30-byte
// tail, a record at 0 needs a comment of 8. All matches are returned, so the caller can refuse an
// archive where a comment holds a second fitting record.
std::vector<std::size_t> find_end_of_central_directory(std::span<const std::uint8_t> tail) {
  std::vector<std::size_t> found;
  if (tail.size() < 22) return found;
  for (std::size_t p = 0; p + 22 <= tail.size(); ++p) {
    if (u32(tail, p) == kEndSignature && p + 22 + u16(tail, p + 20) == tail.size()) found.push_back(p);
  }
  return found;
}

ManifestOutcome read_fabric_mod_json(int fd, std::uint64_t size) {
  // 1-2. Sizes, position, tail.
  if (size >= (std::uint64_t{1} << 32)) return outcome(Status::Limited);
  if (size < 22) return outcome(Status::Invalid);
  // The real length must equal the size handed in, as the offsets below are derived from it.
  if (::lseek(fd, 0, SEEK_END) != static_cast<off_t>(size)) return outcome(Status::Invalid);
  const std::uint64_t tail_length = std::min<std::uint64_t>(size, kMaxTail);
  const std::uint64_t tail_start = size - tail_length;
  const auto tail = read_exact_at(fd, tail_start, tail_length);
  if (!tail) return outcome(Status::Invalid);

  // 3. The one end record.
  const auto ends = find_end_of_central_directory(*tail);
  if (ends.size() != 1) return outcome(Status::Invalid);
  const std::span<const std::uint8_t> end(tail->data() + ends[0], 22);
  const std::uint64_t end_offset = tail_start + ends[0];
  const std::uint16_t entries = u16(end, 10);
  const std::uint32_t dir_size = u32(end, 12);
  const std::uint32_t dir_offset = u32(end, 16);
  // Requires a single-disk archive without ZIP64 markers, whose directory ends exactly where the
  // end record starts. A directory header takes at least 46 bytes, so 3 entries need a `dir_size`
  // of 138 or more. This also keeps the directory read inside the file.
  if (u16(end, 4) != 0 || u16(end, 6) != 0 || u16(end, 8) != entries || entries == 0xFFFF || dir_size == 0xFFFFFFFF ||
      dir_offset == 0xFFFFFFFF || std::uint64_t{dir_offset} + dir_size != end_offset ||
      std::uint64_t{entries} * 46 > dir_size) {
    return outcome(Status::Invalid);
  }
  if (entries > kMaxJarEntries || dir_size > kMaxCentralDirectoryBytes) return outcome(Status::Limited);

  // 4-5. Empty archives; nothing before the first entry.
  if (entries == 0) return outcome(dir_offset == 0 && dir_size == 0 ? Status::Absent : Status::Invalid);
  // Together with `lowest` being 0 after the walk, this rules out bytes placed before the first
  // entry.
  const auto head = read_exact_at(fd, 0, 4);
  if (!head || u32(*head, 0) != kLocalSignature) return outcome(Status::Invalid);
  const auto dir = read_exact_at(fd, dir_offset, dir_size);
  if (!dir) return outcome(Status::Invalid);

  // 6-7. The central directory walk.
  std::uint64_t bound = dir_offset;
  std::uint64_t lowest = dir_offset;
  std::optional<Manifest> manifest;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> others;
  std::size_t at = 0;
  const std::span<const std::uint8_t> d(*dir);
  for (std::uint32_t k = 0; k < entries; ++k) {
    // The subtraction cannot wrap, because `at` grows only by lengths already checked against the
    // rest.
    if (d.size() - at < 46 || u32(d, at) != kCentralSignature || u16(d, at + 34) != 0) return outcome(Status::Invalid);
    const std::uint16_t name_length = u16(d, at + 28);
    const std::uint16_t extra_length = u16(d, at + 30);
    const std::uint16_t comment_length = u16(d, at + 32);
    const std::size_t length = 46u + name_length + extra_length + comment_length;
    if (d.size() - at < length) return outcome(Status::Invalid);
    const std::string_view name(reinterpret_cast<const char*>(d.data() + at + 46), name_length);
    const bool is_manifest = name == kManifestName;
    if (!archive::screen_zip_extra_fields(d.subspan(at + 46 + name_length, extra_length),
                                          is_manifest ? archive::ExtraFieldScreen::Strict
                                                      : archive::ExtraFieldScreen::Lenient)) {
      return outcome(Status::Invalid);
    }
    const std::uint32_t compressed = u32(d, at + 20);
    const std::uint32_t uncompressed = u32(d, at + 24);
    if (name_length == 0 || compressed == 0xFFFFFFFF || uncompressed == 0xFFFFFFFF) return outcome(Status::Invalid);
    const std::uint64_t local = u32(d, at + 42);
    // The least space the entry can take; its local extra field is not known yet. The sum is
    // 64-bit, so 32-bit values cannot overflow it.
    const std::uint64_t extent_end = local + 30 + name_length + compressed;
    if (extent_end > dir_offset) return outcome(Status::Invalid);
    lowest = std::min(lowest, local);
    if (is_manifest) {
      if (manifest) return outcome(Status::Invalid);
      const std::uint32_t external = u32(d, at + 38);
      // The two halves are tested apart. 0x81A40000 passes, as its low half is 0 and 0x81A4 &
      // 0x7000 is 0; 0x41ED0000 leaves 0x4000 and is refused.
      if ((external & 0x458) != 0 || ((external >> 16) & 0x7000) != 0) return outcome(Status::Invalid);
      const std::uint8_t host = d[at + 5];
      if (external != 0 && host != 0 && host != 3 && host != 10 && host != 19) return outcome(Status::Invalid);
      manifest = Manifest{u16(d, at + 8), u16(d, at + 10), u32(d, at + 16), compressed, uncompressed, local};
    } else {
      others.emplace_back(local, extent_end);
    }
    at += length;
  }
  // The entries must use up the directory exactly. Absent is answered after this, so a broken
  // directory is not taken for a jar without a manifest.
  if (lowest != 0 || at != d.size()) return outcome(Status::Invalid);
  if (!manifest) return outcome(Status::Absent);

  // 8. Neighbours.
  const std::uint64_t lm = manifest->local;
  // With the manifest at 100, an entry spanning 40 to 90 is fine, one reaching 120 overlaps and is
  // refused, and one starting at 300 lowers `bound` to 300. An entry at 100 itself also fails.
  for (const auto& [start, stop] : others) {
    if (start > lm) {
      bound = std::min(bound, start);
    } else if (stop > lm) {
      return outcome(Status::Invalid);
    }
  }

  // 9. The entry's own rules.
  const std::uint16_t allowed = manifest->method == 8 ? 0x080E : 0x0808;
  if ((manifest->method != 0 && manifest->method != 8) || (manifest->flags & ~allowed) != 0) {
    return outcome(Status::Invalid);
  }
  // Checked before the data is read or inflated. At 5 compressed bytes, 500 uncompressed pass and
  // 501 do not.
  if (manifest->uncompressed > kMaxManifestBytes || manifest->compressed > kMaxManifestCompressedBytes ||
      std::uint64_t{manifest->uncompressed} > 100ull * manifest->compressed) {
    return outcome(Status::Limited);
  }
  if (manifest->method == 0 && manifest->compressed != manifest->uncompressed) return outcome(Status::Invalid);
  // 45 is the 30-byte local header plus the 15-byte name.
  if (lm + 45 + manifest->compressed > bound) return outcome(Status::Invalid);

  // 10-11. The local header, its extra field and the data.
  const auto local = read_exact_at(fd, lm, 45);
  if (!local) return outcome(Status::Invalid);
  const std::span<const std::uint8_t> l(*local);
  const bool descriptor = (manifest->flags & 0x0008) != 0;
  const std::uint16_t local_extra = u16(l, 28);
  const std::uint64_t data_start = lm + 45 + local_extra;
  const std::uint64_t data_end = data_start + manifest->compressed;
  // With a descriptor, the real values follow the data, so the local header may hold 0 instead.
  const auto matches = [&](std::uint32_t local_value, std::uint32_t value) {
    return local_value == value || (descriptor && local_value == 0);
  };
  // The 12 bytes are the shortest descriptor; reserving them here keeps `bound - data_end` below
  // from wrapping.
  if (u32(l, 0) != kLocalSignature || u16(l, 6) != manifest->flags || u16(l, 8) != manifest->method || u16(l, 26) != 15 ||
      std::string_view(reinterpret_cast<const char*>(l.data() + 30), 15) != kManifestName ||
      data_end + (descriptor ? 12 : 0) > bound || !matches(u32(l, 14), manifest->crc) ||
      !matches(u32(l, 18), manifest->compressed) || !matches(u32(l, 22), manifest->uncompressed)) {
    return outcome(Status::Invalid);
  }
  const auto extra = read_exact_at(fd, lm + 45, local_extra);
  if (!extra || !archive::screen_zip_extra_fields(*extra, archive::ExtraFieldScreen::Strict))
    return outcome(Status::Invalid);
  const auto data = read_exact_at(fd, data_start, manifest->compressed);
  if (!data) return outcome(Status::Invalid);

  // 12. The data descriptor.
  if (descriptor) {
    const std::uint64_t available = std::min<std::uint64_t>(16, bound - data_end);
    const auto after = read_exact_at(fd, data_end, available);
    if (!after) return outcome(Status::Invalid);
    const std::span<const std::uint8_t> a(*after);
    const auto values_at = [&](std::size_t p) {
      return u32(a, p) == manifest->crc && u32(a, p + 4) == manifest->compressed && u32(a, p + 8) == manifest->uncompressed;
    };
    // The descriptor's signature is optional, so both the 12-byte and the 16-byte form are
    // accepted.
    const bool bare = a.size() >= 12 && values_at(0);
    const bool signed_ = a.size() >= 16 && u32(a, 0) == kDescriptorSignature && values_at(4);
    if (!bare && !signed_) return outcome(Status::Invalid);
  }

  // 13-14. Inflate, then the CRC-32 of what came out.
  Bytes text;
  if (manifest->method == 8) {
    auto inflated = inflate_raw(*data, manifest->uncompressed);
    if (!inflated) return outcome(Status::Invalid);
    text = std::move(*inflated);
  } else {
    text = *data;
  }
  if (text.size() != manifest->uncompressed) return outcome(Status::Invalid);
  const auto crc = static_cast<std::uint32_t>(crc32(0L, text.data(), static_cast<uInt>(text.size())));
  if (crc != manifest->crc) return outcome(Status::Invalid);

  // 15-16. The JSON object and its values.
  const std::string_view json_text(reinterpret_cast<const char*>(text.data()), text.size());
  if (!util::is_valid_utf8(json_text)) return outcome(Status::Invalid);
  // The text must open with an object; a leading byte order mark is valid UTF-8 but fails here.
  const auto first = json_text.find_first_not_of(" \t\n\r");
  if (first == std::string_view::npos || json_text[first] != '{') return outcome(Status::Invalid);
  auto metadata = json::read<FabricMetadata>(json_text);
  if (!metadata || metadata->schema_version != 1 || !is_mod_id(metadata->id) || !is_version(metadata->version)) {
    return outcome(Status::Invalid);
  }
  return {Status::Present, metadata->id, metadata->version};
}

}  // namespace vlm::diagnostics
