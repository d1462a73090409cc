/*
 * Turns log bytes in UTF-8, UTF-16 or one of five legacy encodings into code points, strictly: a
 * malformed or unmapped sequence fails the decoding instead of yielding a replacement character.
 * `TextDecoder::decode` feeds each byte to the routine for its encoding, which keeps an unfinished
 * character in members, so input may be split between calls at any byte. Byte order marks are
 * recognised separately and the decoder does not strip them. The remaining functions map encodings
 * to names and back and write code points out as UTF-8.
 */
#include "mods/diagnostics/text_decoding.hpp"

#include "core/util/utf8.hpp"
#include "mods/diagnostics/cjk_indexes.hpp"

#include <algorithm>
#include <array>

namespace vlm::diagnostics {
namespace {

// 0x80-0x9F of windows-1252 (0xA0-0xFF are Latin-1). The five holes of the code page map to
// the C1 controls of the same value, as the Encoding Standard's index does.
constexpr std::array<char16_t, 32> kWindows1252High = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

// 0x80-0xFF of windows-1251.
constexpr std::array<char16_t, 128> kWindows1251High = {
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021, 0x20AC, 0x2030, 0x0409, 0x2039, 0x040A, 0x040C, 0x040B,
    0x040F, 0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, 0x0098, 0x2122, 0x0459, 0x203A, 0x045A, 0x045C,
    0x045B, 0x045F, 0x00A0, 0x040E, 0x045E, 0x0408, 0x00A4, 0x0490, 0x00A6, 0x00A7, 0x0401, 0x00A9, 0x0404, 0x00AB, 0x00AC,
    0x00AD, 0x00AE, 0x0407, 0x00B0, 0x00B1, 0x0406, 0x0456, 0x0491, 0x00B5, 0x00B6, 0x00B7, 0x0451, 0x2116, 0x0454, 0x00BB,
    0x0458, 0x0405, 0x0455, 0x0457, 0x0410, 0x0411, 0x0412, 0x0413, 0x0414, 0x0415, 0x0416, 0x0417, 0x0418, 0x0419, 0x041A,
    0x041B, 0x041C, 0x041D, 0x041E, 0x041F, 0x0420, 0x0421, 0x0422, 0x0423, 0x0424, 0x0425, 0x0426, 0x0427, 0x0428, 0x0429,
    0x042A, 0x042B, 0x042C, 0x042D, 0x042E, 0x042F, 0x0430, 0x0431, 0x0432, 0x0433, 0x0434, 0x0435, 0x0436, 0x0437, 0x0438,
    0x0439, 0x043A, 0x043B, 0x043C, 0x043D, 0x043E, 0x043F, 0x0440, 0x0441, 0x0442, 0x0443, 0x0444, 0x0445, 0x0446, 0x0447,
    0x0448, 0x0449, 0x044A, 0x044B, 0x044C, 0x044D, 0x044E, 0x044F,
};

}  // namespace

TextEncoding to_text_encoding(LegacyLogEncoding legacy) {
  switch (legacy) {
    case LegacyLogEncoding::Windows1252: return TextEncoding::Windows1252;
    case LegacyLogEncoding::Windows1251: return TextEncoding::Windows1251;
    case LegacyLogEncoding::Gbk: return TextEncoding::Gbk;
    case LegacyLogEncoding::Big5: return TextEncoding::Big5;
    case LegacyLogEncoding::ShiftJis: return TextEncoding::ShiftJis;
  }
  // Reached only by a value outside the enumerators, since the switch covers the five legacy
  // encodings.
  return TextEncoding::Windows1252;
}

std::string_view encoding_name(TextEncoding encoding) {
  switch (encoding) {
    case TextEncoding::Utf8: return "utf-8";
    case TextEncoding::Utf16Le: return "utf-16le";
    case TextEncoding::Utf16Be: return "utf-16be";
    case TextEncoding::Windows1252: return "windows-1252";
    case TextEncoding::Windows1251: return "windows-1251";
    case TextEncoding::Gbk: return "gbk";
    case TextEncoding::Big5: return "big5";
    case TextEncoding::ShiftJis: return "shift_jis";
  }
  return "utf-8";
}

std::string_view legacy_encoding_name(LegacyLogEncoding legacy) { return encoding_name(to_text_encoding(legacy)); }

// The match is exact and case-sensitive: "gbk" is found, while "GBK" gives nothing. So does
// "utf-8", as only legacy encodings are tried. A new legacy encoding has to be added to this list
// as well as to the switches above.
std::optional<LegacyLogEncoding> parse_legacy_log_encoding(std::string_view name) {
  for (auto legacy : {LegacyLogEncoding::Windows1252, LegacyLogEncoding::Windows1251, LegacyLogEncoding::Gbk,
                      LegacyLogEncoding::Big5, LegacyLogEncoding::ShiftJis}) {
    if (legacy_encoding_name(legacy) == name) return legacy;
  }
  return std::nullopt;
}

TextDecoder::TextDecoder(TextEncoding encoding) : encoding_(encoding) {}

// Returns false on malformed input; true may also mean that more bytes are awaited. E2 82 AC, for
// example, starts with 0x2 and grows to 0x82 and then 0x20AC, which is pushed on the third byte.
bool TextDecoder::decode_utf8(std::uint8_t byte, std::u32string& out) {
  if (bytes_needed_ == 0) {
    if (byte <= 0x7F) {
      out.push_back(byte);
      return true;
    }
    // C0 and C1 could only begin overlong forms of ASCII, so they are refused here along with
    // stray continuation bytes.
    if (byte >= 0xC2 && byte <= 0xDF) {
      bytes_needed_ = 1;
      code_point_ = byte & 0x1F;
    } else if (byte >= 0xE0 && byte <= 0xEF) {
      // Narrowing the range of the second byte rejects bad sequences early: after E0 it excludes
      // overlong forms, after ED the surrogates U+D800-U+DFFF. Below, F0 likewise excludes
      // overlong forms and F4 anything above U+10FFFF.
      if (byte == 0xE0) lower_ = 0xA0;
      if (byte == 0xED) upper_ = 0x9F;
      bytes_needed_ = 2;
      code_point_ = byte & 0x0F;
    } else if (byte >= 0xF0 && byte <= 0xF4) {
      if (byte == 0xF0) lower_ = 0x90;
      if (byte == 0xF4) upper_ = 0x8F;
      bytes_needed_ = 3;
      code_point_ = byte & 0x07;
    } else {
      return false;
    }
    return true;
  }
  if (byte < lower_ || byte > upper_) return false;
  // The narrowed range applies to the second byte alone, so the full continuation range is
  // restored before the next one.
  lower_ = 0x80;
  upper_ = 0xBF;
  code_point_ = (code_point_ << 6) | (byte & 0x3F);
  if (++bytes_seen_ == bytes_needed_) {
    out.push_back(code_point_);
    code_point_ = 0;
    bytes_needed_ = 0;
    bytes_seen_ = 0;
  }
  return true;
}

// Pairs bytes into units, then surrogates into code points. Both halves can be pending across
// calls: the first byte of a unit and a high surrogate waiting for its partner.
bool TextDecoder::decode_utf16(std::uint8_t byte, std::u32string& out) {
  if (!lead_byte_) {
    lead_byte_ = byte;
    return true;
  }
  const char16_t unit = encoding_ == TextEncoding::Utf16Le ? static_cast<char16_t>(*lead_byte_ | (byte << 8))
                                                           : static_cast<char16_t>((*lead_byte_ << 8) | byte);
  lead_byte_.reset();
  if (lead_surrogate_) {
    const char16_t lead = *lead_surrogate_;
    lead_surrogate_.reset();
    if (unit < 0xDC00 || unit > 0xDFFF) return false;
    // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
    out.push_back(0x10000 + ((static_cast<char32_t>(lead) - 0xD800) << 10) + (unit - 0xDC00));
    return true;
  }
  if (unit >= 0xD800 && unit <= 0xDBFF) {
    lead_surrogate_ = unit;
    return true;
  }
  if (unit >= 0xDC00 && unit <= 0xDFFF) return false;
  out.push_back(unit);
  return true;
}

namespace {

// The code point of a four-byte gb18030 pointer; nothing where the standard has none.
std::optional<char32_t> gb18030_ranges_code_point(std::uint32_t pointer) {
  // The upper limit is U+10FFFF: 1237575 - 189000 + 0x10000 = 0x10FFFF. From 189000 on, the
  // mapping is linear and needs no table.
  if ((pointer > 39419 && pointer < 189000) || pointer > 1237575) return std::nullopt;
  if (pointer >= 189000) return static_cast<char32_t>(0x10000 + pointer - 189000);
  // A single pointer, bytes 81 35 F4 37, that is mapped apart from the range table.
  if (pointer == 7457) return 0xE7C7;
  const auto* begin = cjk::kGb18030RangePointers;
  const auto* end = begin + cjk::kGb18030RangeCount;
  // Finds the last range starting at or below the pointer, then adds the distance from that start.
  // With starts 0 and 36, pointer 40 takes the second range and adds 4 to its first code point.
  // This relies on the starts being in ascending order.
  const auto* it = std::upper_bound(begin, end, pointer);
  if (it == begin) return std::nullopt;
  const std::size_t k = static_cast<std::size_t>(it - begin) - 1;
  return static_cast<char32_t>(cjk::kGb18030RangeCodePoints[k] + pointer - cjk::kGb18030RangePointers[k]);
}

}  // namespace

bool TextDecoder::decode_gb18030(std::uint8_t byte, std::u32string& out) {
  // Zero means that a byte has not been read yet. The latest byte is tested first because the
  // earlier ones stay set while a four-byte sequence is being collected.
  if (third_ != 0) {
    if (byte < 0x30 || byte > 0x39) return false;
    // A mixed-radix number whose second and fourth bytes have 10 values and whose third has 126.
    // 90 30 81 30 gives 15 * 12600 = 189000, hence U+10000.
    const std::uint32_t pointer = ((first_ - 0x81u) * 10 * 126 * 10) + ((second_ - 0x30u) * 10 * 126) +
                                  ((third_ - 0x81u) * 10) + (byte - 0x30u);
    first_ = second_ = third_ = 0;
    const auto code_point = gb18030_ranges_code_point(pointer);
    if (!code_point) return false;
    out.push_back(*code_point);
    return true;
  }
  if (second_ != 0) {
    if (byte < 0x81 || byte > 0xFE) return false;
    third_ = byte;
    return true;
  }
  if (first_ != 0) {
    // A digit as second byte announces a four-byte sequence; two-byte characters have second bytes
    // from 0x40 up. The Gbk encoding therefore accepts four-byte sequences too.
    if (byte >= 0x30 && byte <= 0x39) {
      second_ = byte;
      return true;
    }
    const std::uint8_t lead = first_;
    first_ = 0;
    if ((byte < 0x40 || byte > 0x7E) && (byte < 0x80 || byte > 0xFE)) return false;
    // Each lead byte has 190 cells. The offset changes after 0x7E because 0x7F is not a valid
    // second byte, which keeps the cells contiguous: 0x7E is cell 62 and 0x80 cell 63. B0 A1 gives
    // 47 * 190 + 96 = 9026.
    const std::size_t pointer = (lead - 0x81u) * 190 + byte - (byte < 0x7F ? 0x40u : 0x41u);
    const char32_t code_point = cjk::kGb18030Index[pointer];
    if (code_point == 0) return false;
    out.push_back(code_point);
    return true;
  }
  if (byte <= 0x7F) {
    out.push_back(byte);
  } else if (byte == 0x80) {
    out.push_back(0x20AC);
  } else if (byte == 0xFF) {
    return false;
  } else {
    first_ = byte;
  }
  return true;
}

bool TextDecoder::decode_big5(std::uint8_t byte, std::u32string& out) {
  if (first_ != 0) {
    const std::uint8_t lead = first_;
    first_ = 0;
    if ((byte < 0x40 || byte > 0x7E) && (byte < 0xA1 || byte > 0xFE)) return false;
    // 157 cells per lead byte: 0x40-0x7E fill cells 0-62 and 0xA1-0xFE cells 63-156. A4 40 gives
    // 35 * 157 = 5495.
    const std::size_t pointer = (lead - 0x81u) * 157 + byte - (byte < 0x7F ? 0x40u : 0x62u);
    // Four pointers decode to a letter and a combining mark.
    switch (pointer) {
      // These must be handled before the table lookup, which can yield one code point only. 88 62
      // is pointer 7 * 157 + 34 = 1133.
      case 1133: out += U"Ê̄"; return true;
      case 1135: out += U"Ê̌"; return true;
      case 1164: out += U"ê̄"; return true;
      case 1166: out += U"ê̌"; return true;
      default: break;
    }
    const char32_t code_point = cjk::kBig5Index[pointer];
    if (code_point == 0) return false;
    out.push_back(code_point);
    return true;
  }
  if (byte <= 0x7F) {
    out.push_back(byte);
  } else if (byte >= 0x81 && byte <= 0xFE) {
    first_ = byte;
  } else {
    return false;
  }
  return true;
}

bool TextDecoder::decode_shift_jis(std::uint8_t byte, std::u32string& out) {
  if (first_ != 0) {
    const std::uint8_t lead = first_;
    first_ = 0;
    if ((byte < 0x40 || byte > 0x7E) && (byte < 0x80 || byte > 0xFC)) return false;
    // Lead bytes come in two blocks, 0x81-0x9F and 0xE0-0xFC; the two offsets join them, so 0x9F
    // is row 30 and 0xE0 row 31. 88 9F gives 7 * 188 + 94 = 1410.
    const std::size_t pointer = (lead - (lead < 0xA0 ? 0x81u : 0xC1u)) * 188 + byte - (byte < 0x7F ? 0x40u : 0x41u);
    // The user-defined area maps to the private use area.
    if (pointer >= 8836 && pointer <= 10715) {
      out.push_back(static_cast<char32_t>(0xE000 + pointer - 8836));
      return true;
    }
    const char32_t code_point = cjk::kJis0208Index[pointer];
    if (code_point == 0) return false;
    out.push_back(code_point);
    return true;
  }
  if (byte <= 0x80) {
    out.push_back(byte);
  } else if (byte >= 0xA1 && byte <= 0xDF) {
    // Half-width katakana take a single byte, so B1 becomes U+FF71 without a lead byte.
    out.push_back(static_cast<char32_t>(0xFF61 + byte - 0xA1));
  } else if ((byte >= 0x81 && byte <= 0x9F) || (byte >= 0xE0 && byte <= 0xFC)) {
    first_ = byte;
  } else {
    return false;
  }
  return true;
}

// Appends to `out`, which keeps whatever was decoded before a failure. Pass `last` with the final
// chunk, otherwise a truncated character at the end goes unnoticed.
bool TextDecoder::decode(std::span<const std::uint8_t> bytes, bool last, std::u32string& out) {
  // Failure is permanent: the routines may return false with their state half updated, so decoding
  // cannot resume.
  if (failed_) return false;
  for (const std::uint8_t byte : bytes) {
    bool ok = true;
    switch (encoding_) {
      case TextEncoding::Utf8: ok = decode_utf8(byte, out); break;
      case TextEncoding::Utf16Le:
      case TextEncoding::Utf16Be: ok = decode_utf16(byte, out); break;
      case TextEncoding::Windows1252:
        out.push_back(byte >= 0x80 && byte <= 0x9F ? kWindows1252High[byte - 0x80] : byte);
        break;
      case TextEncoding::Windows1251: out.push_back(byte >= 0x80 ? kWindows1251High[byte - 0x80] : byte); break;
      case TextEncoding::Gbk: ok = decode_gb18030(byte, out); break;
      case TextEncoding::Big5: ok = decode_big5(byte, out); break;
      case TextEncoding::ShiftJis: ok = decode_shift_jis(byte, out); break;
    }
    if (!ok) {
      failed_ = true;
      return false;
    }
  }
  // Testing `first_` also covers the second and third bytes of a four-byte sequence, which are set
  // only while it is.
  if (last && (bytes_needed_ != 0 || lead_byte_ || lead_surrogate_ || first_ != 0)) {
    failed_ = true;
    return false;
  }
  return true;
}

// Partial output is dropped on failure. Empty input succeeds with an empty string.
std::optional<std::u32string> decode_all(TextEncoding encoding, std::span<const std::uint8_t> bytes) {
  TextDecoder decoder(encoding);
  std::u32string out;
  if (!decoder.decode(bytes, true, out)) return std::nullopt;
  return out;
}

std::string to_utf8(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : text) util::append_utf8(out, c);
  return out;
}

MarkKind sniff_byte_order_mark(std::span<const std::uint8_t> p) {
  // Must come before the UTF-16 test, because FF FE 00 00 also begins with the UTF-16LE mark.
  // Given fewer than four bytes, the two cannot be told apart.
  if (p.size() >= 4 && ((p[0] == 0x00 && p[1] == 0x00 && p[2] == 0xFE && p[3] == 0xFF) ||
                        (p[0] == 0xFF && p[1] == 0xFE && p[2] == 0x00 && p[3] == 0x00))) {
    return MarkKind::Utf32;
  }
  if (p.size() >= 2 && p[0] == 0xFF && p[1] == 0xFE) return MarkKind::Utf16Le;
  if (p.size() >= 2 && p[0] == 0xFE && p[1] == 0xFF) return MarkKind::Utf16Be;
  if (p.size() >= 3 && p[0] == 0xEF && p[1] == 0xBB && p[2] == 0xBF) return MarkKind::Utf8;
  return MarkKind::None;
}

ByteOrderMark byte_order_mark_of(MarkKind kind) {
  switch (kind) {
    case MarkKind::Utf8: return {TextEncoding::Utf8, 3};
    case MarkKind::Utf16Le: return {TextEncoding::Utf16Le, 2};
    case MarkKind::Utf16Be: return {TextEncoding::Utf16Be, 2};
    // Utf32 lands here together with None and comes back as UTF-8 with no mark, so a caller has to
    // check for Utf32 beforehand.
    default: return {TextEncoding::Utf8, 0};
  }
}

}  // namespace vlm::diagnostics
