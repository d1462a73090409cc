#include "model/texts/publication_display.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/util/base64.hpp"
#include "core/util/png_chunk.hpp"
#include "core/util/unicode_text.hpp"
#include "games/adapters/skill_markdown.hpp"
#include "model/texts/model_texts.hpp"

namespace vlm::agent {
namespace {

constexpr std::string_view kCoverPrefix = "![适配包封面](data:image/png;base64,";
constexpr std::size_t kMaxCoverBase64Characters = 10924;
constexpr std::size_t kMinCoverBytes = 8;
constexpr std::size_t kMaxCoverBytes = 8192;
constexpr std::uint32_t kCoverWidth = 192;
constexpr std::uint32_t kCoverHeight = 112;
constexpr std::size_t kCoverRowBytes = 1 + kCoverWidth;                  // filter byte, then one index per pixel
constexpr std::size_t kCoverImageBytes = kCoverRowBytes * kCoverHeight;  // 21,616
constexpr std::uint8_t kMaxPaletteIndex = 7;
constexpr std::size_t kPaletteBytes = 24;
constexpr std::array<std::uint8_t, 8> kPngSignature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

using Palette = std::array<std::uint32_t, 8>;
constexpr std::array<Palette, 4> kLegacyCoverPalettes = {{
    {0x122C2B, 0x1E3F38, 0x44654C, 0x2A4D3F, 0x17312B, 0x0C2021, 0x8CC377, 0xF0EEAE},
    {0x331D30, 0x5A2B36, 0xB75B41, 0x73383D, 0x422734, 0x291C2B, 0xF29A53, 0xFFE09D},
    {0x172A44, 0x27435B, 0x6C9DAC, 0x3A637A, 0x233E55, 0x15243B, 0x8ACFD7, 0xE7F9E6},
    {0x282244, 0x3E305C, 0x8B6C92, 0x574171, 0x332B4D, 0x1E1C32, 0xDA95BB, 0xFCE1C2},
}};

bool is_invisible_control(char32_t c) {
  if (c < 0x20) return c != '\t' && c != '\n' && c != '\r';
  if (c >= 0x7F && c <= 0x9F) return true;
  if (c == 0x061C || c == 0x200E || c == 0x200F) return true;
  if (c >= 0x202A && c <= 0x202E) return true;
  return c >= 0x2066 && c <= 0x2069;
}

std::string replace_crlf(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out.push_back(text[i]);
  }
  return out;
}

std::vector<std::string_view> split_paragraphs(std::string_view text) {
  std::vector<std::string_view> pieces;
  for (std::size_t at = 0;;) {
    const auto next = text.find("\n\n", at);
    pieces.push_back(text.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at));
    if (next == std::string_view::npos) return pieces;
    at = next + 2;
  }
}

std::uint32_t big_endian_at(std::span<const std::uint8_t> data, std::size_t at) {
  return (std::uint32_t{data[at]} << 24) | (std::uint32_t{data[at + 1]} << 16) | (std::uint32_t{data[at + 2]} << 8) |
         std::uint32_t{data[at + 3]};
}

bool header_fits(std::span<const std::uint8_t> ihdr) {
  constexpr std::size_t kHeaderBytes = 13;
  return ihdr.size() == kHeaderBytes && big_endian_at(ihdr, 0) == kCoverWidth && big_endian_at(ihdr, 4) == kCoverHeight &&
         ihdr[8] == 8 && ihdr[9] == 3 && ihdr[10] == 0 && ihdr[11] == 0 && ihdr[12] == 0;
}

bool palette_fits(std::span<const std::uint8_t> plte) {
  if (plte.size() != kPaletteBytes) return false;
  return std::ranges::any_of(kLegacyCoverPalettes, [&](const Palette& palette) {
    for (std::size_t i = 0; i < palette.size(); ++i) {
      const std::uint32_t rgb = (std::uint32_t{plte[3 * i]} << 16) | (std::uint32_t{plte[3 * i + 1]} << 8) | plte[3 * i + 2];
      if (rgb != palette[i]) return false;
    }
    return true;
  });
}

// The image data inflated; none unless the one stream ends, uses all of IDAT and gives exactly
// the image's bytes.
std::optional<std::vector<std::uint8_t>> inflate_image(std::span<const std::uint8_t> idat) {
  std::vector<std::uint8_t> out(kCoverImageBytes + 1, 0);
  z_stream stream{};
  if (::inflateInit(&stream) != Z_OK) return std::nullopt;
  stream.next_in = const_cast<Bytef*>(idat.data());
  stream.avail_in = static_cast<uInt>(idat.size());
  stream.next_out = out.data();
  stream.avail_out = static_cast<uInt>(out.size());
  const int code = ::inflate(&stream, Z_FINISH);
  const std::size_t produced = out.size() - stream.avail_out;
  const bool whole = code == Z_STREAM_END && stream.avail_in == 0 && produced == kCoverImageBytes;
  ::inflateEnd(&stream);
  if (!whole) return std::nullopt;
  out.resize(kCoverImageBytes);
  return out;
}

bool rows_fit(const std::vector<std::uint8_t>& image) {
  for (std::size_t row = 0; row < kCoverHeight; ++row) {
    const std::size_t start = row * kCoverRowBytes;
    if (image[start] != 0) return false;
    for (std::size_t i = 1; i < kCoverRowBytes; ++i) {
      if (image[start + i] > kMaxPaletteIndex) return false;
    }
  }
  return true;
}

// The name a SKILL.md's front matter gives, read line by line as the catalog reads it.
std::optional<std::string> front_matter_name(std::string_view skill_part) {
  std::size_t at = skill_part.find('\n');
  while (at != std::string_view::npos) {
    const std::size_t start = at + 1;
    at = skill_part.find('\n', start);
    const std::string_view line = skill_part.substr(start,
                                                    at == std::string_view::npos ? std::string_view::npos : at - start);
    if (line == "---") return std::nullopt;
    if (line.size() < 5 || !line.starts_with("name:")) continue;
    const std::string_view value = util::trim_white_space(line.substr(5));
    if (value.size() >= 2 && value.starts_with('\'') && value.ends_with('\'')) {
      return std::string(value.substr(1, value.size() - 2));
    }
    if (value.starts_with('"')) {
      const auto parsed = nlohmann::json::parse(value, nullptr, false);
      if (parsed.is_discarded() || !parsed.is_string()) return std::nullopt;
      return parsed.get<std::string>();
    }
    return std::string(value);
  }
  return std::nullopt;
}

}  // namespace

bool contains_display_marker(std::string_view text) {
  return std::ranges::any_of(kDisplayMarkers,
                             [&](std::string_view marker) { return text.find(marker) != std::string_view::npos; });
}

bool is_valid_publication_description(std::string_view text) {
  if (util::trim_white_space(text).empty() || contains_display_marker(text)) return false;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t length = 0;
    if (is_invisible_control(util::decode_utf8_at(text, i, length))) return false;
    i += length;
  }
  return true;
}

std::optional<PublicationDisplayBlock> parse_publication_display_block(std::string_view skill_markdown) {
  bool version2 = true;
  std::size_t open = skill_markdown.rfind(kDisplayOpenV2);
  if (open == std::string_view::npos) {
    version2 = false;
    open = skill_markdown.rfind(kDisplayOpenV1);
    if (open == std::string_view::npos) return std::nullopt;
  }
  const std::string_view open_marker = version2 ? kDisplayOpenV2 : kDisplayOpenV1;
  const std::string_view close_marker = version2 ? kDisplayCloseV2 : kDisplayCloseV1;

  std::string_view skill_part = skill_markdown.substr(0, open);
  if (skill_part.ends_with("\r\n\r\n")) {
    skill_part.remove_suffix(4);
  } else if (skill_part.ends_with("\n\n")) {
    skill_part.remove_suffix(2);
  } else {
    return std::nullopt;
  }
  if (contains_display_marker(skill_part)) return std::nullopt;

  std::string rest = replace_crlf(skill_markdown.substr(open + open_marker.size()));
  if (!rest.starts_with("\n\n")) return std::nullopt;
  rest.erase(0, 2);
  if (rest.ends_with('\n')) rest.pop_back();
  const std::size_t last_line = rest.rfind('\n');
  if (last_line == std::string::npos || std::string_view(rest).substr(last_line + 1) != close_marker) return std::nullopt;
  rest.resize(last_line);

  if (version2) {
    if (!is_valid_publication_description(rest)) return std::nullopt;
    return PublicationDisplayBlock{std::move(rest), skill_part};
  }
  const std::size_t split = rest.rfind("\n\n");
  if (split == std::string::npos) return std::nullopt;
  const std::string_view description = std::string_view(rest).substr(0, split);
  const std::string_view cover = std::string_view(rest).substr(split + 2);
  if (cover.size() <= kCoverPrefix.size() || !cover.starts_with(kCoverPrefix) || !cover.ends_with(')')) return std::nullopt;
  const auto paragraphs = split_paragraphs(description);
  if (!std::ranges::all_of(paragraphs, [](std::string_view p) { return is_plain_publication_text(p); })) return std::nullopt;
  if (!is_legacy_pixel_cover(cover.substr(kCoverPrefix.size(), cover.size() - kCoverPrefix.size() - 1))) return std::nullopt;
  if (!is_valid_publication_description(description)) return std::nullopt;
  return PublicationDisplayBlock{std::string(description), skill_part};
}

bool is_legacy_pixel_cover(std::string_view base64) {
  if (base64.size() > kMaxCoverBase64Characters) return false;
  std::vector<std::uint8_t> png;
  util::Base64StreamDecoder decoder([&](std::span<const std::uint8_t> bytes) {
    png.insert(png.end(), bytes.begin(), bytes.end());
    return true;
  });
  if (!decoder.feed(base64) || !decoder.finish()) return false;
  if (png.size() < kMinCoverBytes || png.size() > kMaxCoverBytes) return false;
  if (!std::equal(kPngSignature.begin(), kPngSignature.end(), png.begin())) return false;

  std::span<const std::uint8_t> cursor = std::span<const std::uint8_t>(png).subspan(kPngSignature.size());
  const auto ihdr = util::read_png_chunk(cursor, "IHDR");
  if (!ihdr || !header_fits(*ihdr)) return false;
  const auto plte = util::read_png_chunk(cursor, "PLTE");
  if (!plte || !palette_fits(*plte)) return false;
  const auto idat = util::read_png_chunk(cursor, "IDAT");
  if (!idat) return false;
  const auto iend = util::read_png_chunk(cursor, "IEND");
  if (!iend || !iend->empty() || !cursor.empty()) return false;
  const auto image = inflate_image(*idat);
  return image && rows_fit(*image);
}

std::optional<std::string> read_publication_intro_from_skill(std::string_view skill_markdown) {
  auto block = parse_publication_display_block(skill_markdown);
  if (!block) return std::nullopt;
  const auto name = front_matter_name(block->skill_part);
  if (!name || !adapters::parse_skill_markdown(block->skill_part, *name)) return std::nullopt;
  return std::move(block->description);
}

}  // namespace vlm::agent
