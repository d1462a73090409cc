/*
 * Decodes UTF-8 text one character at a time and builds the white-space, control-character and
 * identifier checks and the trimming on that. decode_at moves the position by at least one byte
 * per call, so the loops end on malformed input too. It reads text[pos] unchecked, so callers keep
 * pos below the size.
 */
#include "util/text_checks.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

namespace vlm::util {
namespace {

// Unicode White_Space, as trimming in the front end and the model client understands it.
constexpr std::array<char32_t, 25> kWhiteSpace{
    0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,   0x1680, 0x2000, 0x2001, 0x2002, 0x2003,
    0x2004, 0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000,
};

bool is_white_space(char32_t c) { return std::ranges::find(kWhiteSpace, c) != kWhiteSpace.end(); }

// Decodes the character at `pos` and advances past it; an invalid byte decodes as itself so that
// checks stay total on any input.
char32_t decode_at(std::string_view text, std::size_t& pos) {
  const auto b0 = static_cast<std::uint8_t>(text[pos]);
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
  // A lead byte whose sequence would run past the end counts as one character: for a final E3 80,
  // E3 is returned and 80 is decoded next.
  if (len == 1 || pos + len > text.size()) {
    pos += 1;
    return b0;
  }
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<std::uint8_t>(text[pos + i]);
    if ((b & 0xC0) != 0x80) {
      pos += 1;
      return b0;
    }
    // Each continuation byte adds six bits: E3 80 80 starts at 3, becomes 0xC0 and then 0x3000,
    // the ideographic space.
    cp = (cp << 6) | (b & 0x3F);
  }
  pos += len;
  return cp;
}

// The first and last characters of the text.
std::pair<char32_t, char32_t> ends_of(std::string_view text) {
  std::size_t pos = 0;
  const char32_t first = decode_at(text, pos);
  // The text must not be empty, or size() - 1 wraps around; is_valid_identifier_text tests that
  // before calling.
  std::size_t start = text.size() - 1;
  while (start > 0 && (static_cast<std::uint8_t>(text[start]) & 0xC0) == 0x80) --start;
  std::size_t last_pos = start;
  const char32_t last = decode_at(text, last_pos);
  return {first, last};
}

}  // namespace

bool contains_control_character(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char32_t c = decode_at(text, pos);
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
  }
  return false;
}

bool is_valid_identifier_text(std::string_view text) {
  if (text.empty() || text.size() > kMaxIdentifierBytes) return false;
  const auto [first, last] = ends_of(text);
  if (is_white_space(first) || is_white_space(last)) return false;
  return !contains_control_character(text);
}

bool has_non_white_space(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (!is_white_space(decode_at(text, pos))) return true;
  }
  return false;
}

bool contains_white_space(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (is_white_space(decode_at(text, pos))) return true;
  }
  return false;
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t next = start;
    if (!is_white_space(decode_at(text, next))) break;
    start = next;
  }
  std::size_t end = start;
  for (std::size_t pos = start; pos < text.size();) {
    const bool white = is_white_space(decode_at(text, pos));
    // Moves only past characters that are not white, so inner white space stays: " a b " gives
    // start 1 and end 4. Text of white space alone gives an empty view.
    if (!white) end = pos;
  }
  return text.substr(start, end - start);
}

}  // namespace vlm::util
