// Writes the two placeholder pictures of the installer's side panel until the product's art
// exists: side_light.bmp (resource 101) and side_dark.bmp (resource 102), each in the exact
// format the plug-in is built for: 368 x 720 pixels, 8 bits per pixel with a 128-entry palette,
// 96 DPI, stored bottom-up. The picture is a plain gradient from the scheme's background to its
// accent colour. Usage: placeholder_bitmaps <output folder>
#include <array>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr std::int32_t kWidth = 368;
constexpr std::int32_t kHeight = 720;
constexpr std::uint32_t kPaletteEntries = 128;
constexpr std::int32_t kPixelsPerMetreAt96Dpi = 3780;
constexpr std::uint32_t kFileHeaderBytes = 14;
constexpr std::uint32_t kInfoHeaderBytes = 40;

struct Rgb {
  std::uint8_t r, g, b;
};

struct Picture {
  const char* file_name;
  Rgb from;  // top
  Rgb to;    // bottom
};

// The light and dark schemes' background and accent colours.
constexpr std::array<Picture, 2> kPictures = {{
    {"side_light.bmp", {0xF3, 0xF6, 0xFB}, {0x37, 0x58, 0xCE}},
    {"side_dark.bmp", {0x16, 0x1A, 0x22}, {0x99, 0xAE, 0xFF}},
}};

void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

std::uint8_t mix(std::uint8_t a, std::uint8_t b, std::uint32_t step) {
  return static_cast<std::uint8_t>((a * (kPaletteEntries - 1 - step) + b * step) / (kPaletteEntries - 1));
}

std::vector<std::uint8_t> encode(const Picture& picture) {
  // 368 is a multiple of 4, so rows need no padding.
  static_assert(kWidth % 4 == 0);
  const std::uint32_t palette_bytes = kPaletteEntries * 4;
  const std::uint32_t pixel_offset = kFileHeaderBytes + kInfoHeaderBytes + palette_bytes;
  const std::uint32_t pixel_bytes = static_cast<std::uint32_t>(kWidth * kHeight);
  std::vector<std::uint8_t> out;
  out.reserve(pixel_offset + pixel_bytes);
  out.push_back('B');
  out.push_back('M');
  put32(out, pixel_offset + pixel_bytes);
  put32(out, 0);
  put32(out, pixel_offset);
  put32(out, kInfoHeaderBytes);
  put32(out, static_cast<std::uint32_t>(kWidth));
  put32(out, static_cast<std::uint32_t>(kHeight));  // positive: bottom-up
  put16(out, 1);                                    // planes
  put16(out, 8);                                    // bits per pixel
  put32(out, 0);                                    // uncompressed
  put32(out, pixel_bytes);
  put32(out, kPixelsPerMetreAt96Dpi);
  put32(out, kPixelsPerMetreAt96Dpi);
  put32(out, kPaletteEntries);
  put32(out, kPaletteEntries);
  for (std::uint32_t i = 0; i < kPaletteEntries; ++i) {
    out.push_back(mix(picture.from.b, picture.to.b, i));
    out.push_back(mix(picture.from.g, picture.to.g, i));
    out.push_back(mix(picture.from.r, picture.to.r, i));
    out.push_back(0);
  }
  // Bottom-up: the first stored row is the picture's last.
  for (std::int32_t row = kHeight - 1; row >= 0; --row) {
    for (std::int32_t column = 0; column < kWidth; ++column) {
      // A gentle diagonal so that cropping and mirroring show on screen.
      const std::int32_t t = (row * 3 + column) * static_cast<std::int32_t>(kPaletteEntries) / (kHeight * 3 + kWidth);
      out.push_back(static_cast<std::uint8_t>(t));
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <output folder>\n", argv[0]);
    return 2;
  }
  for (const auto& picture : kPictures) {
    const std::string path = std::string(argv[1]) + "/" + picture.file_name;
    const auto bytes = encode(picture);
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    file.close();
    if (!file) {
      std::fprintf(stderr, "cannot write %s\n", path.c_str());
      return 1;
    }
  }
  return 0;
}
