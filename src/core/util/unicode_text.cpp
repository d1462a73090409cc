#include "core/util/unicode_text.hpp"

#include <cstdint>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "core/util/ascii_text.hpp"

namespace vlm::util {

char32_t decode_utf8_at(std::string_view text, std::size_t pos, std::size_t& length) {
  const auto b0 = static_cast<std::uint8_t>(text[pos]);
  length = 1;
  std::size_t len = 1;
  char32_t cp = b0;
  if (b0 >= 0xF0) {
    len = 4;
    cp = b0 & 0x07;
  } else if (b0 >= 0xE0) {
    len = 3;
    cp = b0 & 0x0F;
  } else if (b0 >= 0xC0) {
    len = 2;
    cp = b0 & 0x1F;
  }
  if (len == 1 || pos + len > text.size()) return b0;
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<std::uint8_t>(text[pos + i]);
    if ((b & 0xC0) != 0x80) return b0;
    cp = (cp << 6) | (b & 0x3F);
  }
  length = len;
  return cp;
}

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_control_character(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

bool is_alphabetic(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC) != 0; }

bool is_numeric(char32_t c) {
  const auto mask = U_GET_GC_MASK(static_cast<UChar32>(c));
  return (mask & (U_GC_ND_MASK | U_GC_NL_MASK | U_GC_NO_MASK)) != 0;
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t start = 0;
  std::size_t end = 0;
  bool seen = false;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = 0;
    const char32_t c = decode_utf8_at(text, i, len);
    if (!is_unicode_white_space(c)) {
      if (!seen) start = i;
      seen = true;
      end = i + len;
    }
    i += len;
  }
  return seen ? text.substr(start, end - start) : std::string_view{};
}

std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t piece_start = 0;
  bool in_piece = false;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = 0;
    const bool space = is_unicode_white_space(decode_utf8_at(text, i, len));
    if (space && in_piece) {
      pieces.push_back(text.substr(piece_start, i - piece_start));
      in_piece = false;
    } else if (!space && !in_piece) {
      piece_start = i;
      in_piece = true;
    }
    i += len;
  }
  if (in_piece) pieces.push_back(text.substr(piece_start));
  return pieces;
}

std::size_t character_count(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++count) {
    std::size_t len = 0;
    decode_utf8_at(text, i, len);
    i += len;
  }
  return count;
}

std::string_view first_characters(std::string_view text, std::size_t count) {
  std::size_t i = 0;
  for (std::size_t n = 0; n < count && i < text.size(); ++n) {
    std::size_t len = 0;
    decode_utf8_at(text, i, len);
    i += len;
  }
  return text.substr(0, i);
}

std::vector<std::string_view> alphanumeric_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t start = 0;
  bool in_word = false;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = 0;
    const char32_t c = decode_utf8_at(text, i, len);
    const bool member = is_alphabetic(c) || is_numeric(c);
    if (member && !in_word) {
      start = i;
      in_word = true;
    } else if (!member && in_word) {
      words.push_back(text.substr(start, i - start));
      in_word = false;
    }
    i += len;
  }
  if (in_word) words.push_back(text.substr(start));
  return words;
}

std::string lower_case_full(std::string_view text) {
  // Plain ASCII text maps by the ASCII letters alone under the root locale's rules. Paths and
  // names are almost always such, and the install checks fold thousands of them a call.
  if (is_ascii(text)) return ascii_lowercase(text);
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::string lower_case_words(std::string_view text) {
  std::string key;
  for (const auto word : split_white_space(text)) {
    if (!key.empty()) key.push_back(' ');
    key += lower_case_full(word);
  }
  return key;
}

}  // namespace vlm::util
