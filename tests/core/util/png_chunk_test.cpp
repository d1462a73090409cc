// Reading PNG chunks one after another with their lengths, types and CRCs checked.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>

#include "core/util/png_chunk.hpp"

namespace vlm::util {
namespace {

// Builds one chunk as bytes: a four-byte big-endian length, the type, the data, then a big-endian
// CRC. The length counts the data alone, so "PLTE" with "abc" starts 00 00 00 03 and takes 4 + 4 +
// 3 + 4 = 15 bytes.
std::vector<std::uint8_t> chunk(std::string_view type, std::string_view data) {
  std::vector<std::uint8_t> out;
  const auto length = static_cast<std::uint32_t>(data.size());
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(length >> shift));
  out.insert(out.end(), type.begin(), type.end());
  out.insert(out.end(), data.begin(), data.end());
  // The CRC runs over type and data but not the length, hence the offset of 4.
  const auto crc = ::crc32(::crc32(0L, Z_NULL, 0), out.data() + 4, static_cast<uInt>(4 + data.size()));
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(crc >> shift));
  return out;
}

TEST(ReadPngChunk, ReadsACheckedChunkOfTheExpectedType) {
  auto bytes = chunk("PLTE", "abc");
  const auto end = chunk("IEND", "");
  bytes.insert(bytes.end(), end.begin(), end.end());
  std::span<const std::uint8_t> cursor(bytes);
  EXPECT_EQ(read_png_chunk(cursor, "IEND"), std::nullopt);  // not the chunk that comes next
  // A refusal leaves the cursor in place, so the same chunk can be tried again under another type,
  // as happens next.
  EXPECT_EQ(cursor.size(), bytes.size());
  const auto palette = read_png_chunk(cursor, "PLTE");
  ASSERT_TRUE(palette);
  EXPECT_EQ(std::string(palette->begin(), palette->end()), "abc");
  // What remains is the empty IEND chunk: 4 length + 4 type + 0 data + 4 CRC bytes.
  EXPECT_EQ(cursor.size(), 12u);
  const auto last = read_png_chunk(cursor, "IEND");
  // A chunk without data is still a result: an engaged optional that holds nothing, distinct from
  // nullopt.
  ASSERT_TRUE(last);
  EXPECT_TRUE(last->empty());
  EXPECT_TRUE(cursor.empty());
}

TEST(ReadPngChunk, RefusesAnAlteredCrcOrALengthPastTheEnd) {
  auto altered = chunk("IDAT", "data");
  // Flips one bit of the last CRC byte, so length, type and data stay intact and only the checksum
  // can cause the refusal.
  altered.back() ^= 0x01;
  std::span<const std::uint8_t> cursor(altered);
  EXPECT_EQ(read_png_chunk(cursor, "IDAT"), std::nullopt);
  EXPECT_EQ(cursor.size(), altered.size());
  auto cut = chunk("IDAT", "data");
  // Drops the last CRC byte, 16 down to 15, while the length field still says 4.
  cut.resize(cut.size() - 1);
  std::span<const std::uint8_t> short_cursor(cut);
  EXPECT_EQ(read_png_chunk(short_cursor, "IDAT"), std::nullopt);
  EXPECT_EQ(short_cursor.size(), cut.size());
}

}  // namespace
}  // namespace vlm::util
