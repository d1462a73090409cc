/*
 * Answers questions about UTF-8 text character by character: white space, control characters and
 * fitness as an identifier. The checks share decode_at, which moves a byte position on by the
 * length the decoder reports, and most stop at the first character that settles the answer.
 */
#include "core/util/text_checks.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

#include "core/util/unicode_text.hpp"

namespace vlm::util {
namespace {

// Decodes the character at `pos` and advances past it.
char32_t decode_at(std::string_view text, std::size_t& pos) {
  std::size_t length = 0;
  const char32_t c = decode_utf8_at(text, pos, length);
  pos += length;
  return c;
}

bool is_white_space(char32_t c) { return is_unicode_white_space(c); }

// The first and last characters of the text.
std::pair<char32_t, char32_t> ends_of(std::string_view text) {
  std::size_t pos = 0;
  const char32_t first = decode_at(text, pos);
  // The text must not be empty, or this would wrap around. Continuation bytes have the form
  // 10xxxxxx, so for a final C3 A9 the loop steps back from A9 to C3.
  std::size_t start = text.size() - 1;
  while (start > 0 && (static_cast<std::uint8_t>(text[start]) & 0xC0) == 0x80) --start;
  std::size_t last_pos = start;
  const char32_t last = decode_at(text, last_pos);
  return {first, last};
}

}  // namespace

bool is_white_space_char(char32_t c) { return is_white_space(c); }

std::vector<char32_t> code_points(std::string_view text) {
  std::vector<char32_t> out;
  // The byte count is enough room, as a character takes at least one byte.
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) out.push_back(decode_at(text, pos));
  return out;
}

bool contains_control_character(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (is_control_character(decode_at(text, pos))) return true;
  }
  return false;
}

bool is_valid_identifier_text(std::string_view text) {
  // The limit counts bytes, not characters. The empty text must be turned away before ends_of.
  if (text.empty() || text.size() > kMaxIdentifierBytes) return false;
  const auto [first, last] = ends_of(text);
  if (is_white_space(first) || is_white_space(last)) return false;
  return !contains_control_character(text);
}

// An empty text gives false, just like one of white space alone.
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

}  // namespace vlm::util
