/*
 * Builds the ZIP in a single string, front to back, in one pass over the two files. Each file is
 * checked against its recorded name, size and digest, then its local header and raw text are
 * appended, while its checksum, size and offset are kept in an EntryPlace. The central directory
 * is written from those places once both files are in, and the end record then points back at the
 * directory. Integers go through ZipBuffer, which fixes the byte order, and the header fields not
 * taken from the files are constants, so equal input gives equal output.
 */
#include "games/plugin_publish/archive.hpp"

#include <zlib.h>

#include <array>
#include <cstdint>
#include <limits>
#include <new>
#include <string_view>

#include "core/util/digest.hpp"

namespace vlm::plugin_publish {
namespace {

// Written low byte first, this becomes 50 4B 03 04, the "PK" mark that readers look for.
constexpr std::uint32_t kLocalHeaderSignature = 0x04034B50;
constexpr std::uint32_t kCentralHeaderSignature = 0x02014B50;
constexpr std::uint32_t kEndRecordSignature = 0x06054B50;
constexpr std::uint16_t kVersionNeeded = 10;
constexpr std::uint16_t kVersionMadeBy = 0x030A;  // Unix, version 1.0
constexpr std::uint16_t kMethodStored = 0;
constexpr std::uint16_t kDosTime = 0x0000;
// DOS dates pack years since 1980, month and day as 7, 4 and 5 bits: 0 << 9 | 1 << 5 | 1 = 0x21.
constexpr std::uint16_t kDosDate = 0x0021;                 // 1980-01-01
// The Unix mode sits in the upper 16 bits: 0x81A4 is octal 100644.
constexpr std::uint32_t kExternalAttributes = 0x81A40000;  // regular file, mode 0644
// Above this a size needs ZIP64 fields, which a package file never reaches.
constexpr std::uint64_t kMaxStoredSize = 0xFFFFFFFE;
// Must stay above kArchiveOverheadBytes (214) so that the one reservation covers the headers as
// well as the texts.
constexpr std::size_t kReserveSlack = 1024;
// Same order as PublicationFiles: index 0 is the adapter, index 1 the skill text. Changing a
// name's length also changes kArchiveOverheadBytes.
constexpr std::array<std::string_view, 2> kEntryNames = {"adapter.json", "SKILL.md"};

constexpr std::string_view kBadFile = "Publication file name, size or digest is invalid";

// Appends to a string it only refers to, so the string must outlive it. Its size doubles as the
// current archive offset.
class ZipBuffer {
 public:
  explicit ZipBuffer(std::string& out) : out_(out) {}
  // Low byte first whatever the host's byte order, as ZIP requires: 0x030A is stored as 0A 03.
  void u16(std::uint16_t v) {
    out_.push_back(static_cast<char>(v & 0xFF));
    out_.push_back(static_cast<char>(v >> 8));
  }
  void u32(std::uint32_t v) {
    u16(static_cast<std::uint16_t>(v & 0xFFFF));
    u16(static_cast<std::uint16_t>(v >> 16));
  }
  void bytes(std::string_view b) { out_.append(b); }
  std::size_t size() const { return out_.size(); }

 private:
  std::string& out_;
};

// What the central directory repeats about an entry; offset is where its local header starts.
struct EntryPlace {
  std::uint32_t crc = 0;
  std::uint32_t size = 0;
  std::uint32_t offset = 0;
};

// The running value is passed back in for each piece, so the result equals a single pass over the
// text. Empty text gives 0.
std::uint32_t crc32_of(std::string_view text) {
  uLong crc = ::crc32(0L, Z_NULL, 0);
  // zlib takes lengths as uInt; feed in pieces that fit.
  constexpr std::size_t kPiece = std::numeric_limits<uInt>::max();
  for (std::size_t at = 0; at < text.size(); at += kPiece) {
    const auto piece = text.substr(at, kPiece);
    crc = ::crc32(crc, reinterpret_cast<const Bytef*>(piece.data()), static_cast<uInt>(piece.size()));
  }
  return static_cast<std::uint32_t>(crc);
}

// 30 fixed bytes, then the name. The text must follow directly, as the header gives its length but
// no position.
void write_local_header(ZipBuffer& zip, std::string_view name, const EntryPlace& place) {
  zip.u32(kLocalHeaderSignature);
  zip.u16(kVersionNeeded);
  zip.u16(0);  // flags: ASCII names, sizes known up front
  zip.u16(kMethodStored);
  zip.u16(kDosTime);
  zip.u16(kDosDate);
  zip.u32(place.crc);
  // Packed and unpacked size are the same number, because the entry is stored uncompressed.
  zip.u32(place.size);
  zip.u32(place.size);
  zip.u16(static_cast<std::uint16_t>(name.size()));
  zip.u16(0);
  zip.bytes(name);
}

// 46 fixed bytes, then the name. Checksum, sizes and name must agree with the local header, so
// both are written from the same EntryPlace.
void write_central_header(ZipBuffer& zip, std::string_view name, const EntryPlace& place) {
  zip.u32(kCentralHeaderSignature);
  zip.u16(kVersionMadeBy);
  zip.u16(kVersionNeeded);
  zip.u16(0);
  zip.u16(kMethodStored);
  zip.u16(kDosTime);
  zip.u16(kDosDate);
  zip.u32(place.crc);
  zip.u32(place.size);
  zip.u32(place.size);
  zip.u16(static_cast<std::uint16_t>(name.size()));
  zip.u16(0);  // extra
  zip.u16(0);  // comment
  zip.u16(0);  // disk number start
  zip.u16(0);  // internal attributes
  zip.u32(kExternalAttributes);
  zip.u32(place.offset);
  zip.bytes(name);
}

}  // namespace

Result<std::string> write_publication_archive(const records::PublicationFiles& files) {
  const std::uint64_t first = files[0].text.size();
  const std::uint64_t second = files[1].text.size();
  // Compares by subtraction, since the sums themselves could wrap around before being tested.
  if (first > std::numeric_limits<std::uint64_t>::max() - second ||
      first + second > std::numeric_limits<std::uint64_t>::max() - kReserveSlack) {
    return fail(AppError::invalid("Publication ZIP size overflow"));
  }
  std::string out;
  try {
    out.reserve(static_cast<std::size_t>(first + second + kReserveSlack));
  } catch (const std::bad_alloc&) {
    return fail(AppError::invalid("Buffer unavailable for publication ZIP"));
  } catch (const std::length_error&) {
    return fail(AppError::invalid("Buffer unavailable for publication ZIP"));
  }

  ZipBuffer zip(out);
  std::array<EntryPlace, 2> places{};
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto& file = files[i];
    // Checked before anything of this file is appended; on failure the partly built string is
    // simply dropped.
    if (!records::publication_file_holds(file, kEntryNames[i])) return fail(AppError::invalid(std::string(kBadFile)));
    // Both numbers are narrowed to 32 bits just below, so they have to be bounded first.
    if (file.text.size() > kMaxStoredSize || zip.size() > kMaxStoredSize) {
      return fail(AppError::unsafe_archive("Publication file is too large for an archive without ZIP64: " + file.name));
    }
    // The offset has to be read before the header is written. The first entry starts at 0; with a
    // 100-byte adapter.json the second starts at 30 + 12 + 100 = 142.
    places[i] = EntryPlace{crc32_of(file.text), static_cast<std::uint32_t>(file.text.size()),
                           static_cast<std::uint32_t>(zip.size())};
    write_local_header(zip, kEntryNames[i], places[i]);
    zip.bytes(file.text);
  }
  // The loop tests the size before each entry, so growth from the last one is caught here.
  if (zip.size() > kMaxStoredSize)
    return fail(AppError::unsafe_archive("Publication archive is too large for an archive without ZIP64"));
  const auto directory_offset = static_cast<std::uint32_t>(zip.size());
  for (std::size_t i = 0; i < files.size(); ++i) write_central_header(zip, kEntryNames[i], places[i]);
  // With the two fixed names this is 46 + 12 + 46 + 8 = 112 bytes.
  const auto directory_size = static_cast<std::uint32_t>(zip.size() - directory_offset);

  zip.u32(kEndRecordSignature);
  zip.u16(0);
  zip.u16(0);
  // Entries on this disk, then entries in total; the same for a single-part archive.
  zip.u16(static_cast<std::uint16_t>(files.size()));
  zip.u16(static_cast<std::uint16_t>(files.size()));
  zip.u32(directory_size);
  zip.u32(directory_offset);
  zip.u16(0);
  return out;
}

}  // namespace vlm::plugin_publish
