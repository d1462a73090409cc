// The placeholder side pictures the generator writes have the exact format the plug-in loads.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

std::vector<std::uint8_t> ReadFile(const std::string& path) {
  // A file that cannot be opened gives an empty vector rather than an error, because the stream
  // iterators end at once, so the size check in the test is what reports a missing picture.
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Reads four little-endian bytes. The last one is widened to unsigned before the shift, since a
// byte promotes to int and 0x80 or more would reach the sign bit. The index is not checked, so at
// + 3 must lie inside the buffer.
std::uint32_t U32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

std::uint16_t U16(const std::vector<std::uint8_t>& b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

class PlaceholderBitmap : public ::testing::TestWithParam<std::string> {};

TEST_P(PlaceholderBitmap, Is368By720At8BitsWithA128ColourPaletteAt96DpiBottomUp) {
  const auto bytes = ReadFile(std::string(VLM_THEME_BITMAP_DIR) + "/" + GetParam());
  // Headers and palette take 54 + 512 = 566 bytes. This has to be an ASSERT, as the header reads
  // below index without a bounds check.
  ASSERT_GE(bytes.size(), 54u + 128 * 4) << GetParam();
  EXPECT_EQ(bytes[0], 'B');
  EXPECT_EQ(bytes[1], 'M');
  EXPECT_EQ(U32(bytes, 2), bytes.size());
  const std::uint32_t pixels_at = U32(bytes, 10);
  EXPECT_EQ(U32(bytes, 14), 40u);  // BITMAPINFOHEADER
  EXPECT_EQ(static_cast<std::int32_t>(U32(bytes, 18)), 368);
  EXPECT_EQ(static_cast<std::int32_t>(U32(bytes, 22)), 720);  // positive: bottom-up
  EXPECT_EQ(U16(bytes, 26), 1);
  EXPECT_EQ(U16(bytes, 28), 8);
  EXPECT_EQ(U32(bytes, 30), 0u);     // uncompressed
  EXPECT_EQ(U32(bytes, 38), 3780u);  // 96 DPI in pixels per metre
  EXPECT_EQ(U32(bytes, 42), 3780u);
  EXPECT_EQ(U32(bytes, 46), 128u);
  EXPECT_EQ(pixels_at, 14u + 40u + 128u * 4u);
  // Bitmap rows are padded to a multiple of four bytes; 368 already is one, so the pixels take
  // exactly 368 * 720 = 264960 bytes.
  ASSERT_EQ(bytes.size(), pixels_at + 368u * 720u);
  // Every pixel names an entry of the 128-colour palette.
  for (std::size_t i = pixels_at; i < bytes.size(); ++i) ASSERT_LT(bytes[i], 128) << i;
}

INSTANTIATE_TEST_SUITE_P(Schemes, PlaceholderBitmap, ::testing::Values("side_light.bmp", "side_dark.bmp"),
                         [](const auto& info) { return info.param == "side_light.bmp" ? "Light" : "Dark"; });

}  // namespace
