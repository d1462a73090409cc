/*
 * Decodes JSON string bodies into UTF-8, or passes over them without storing anything. Both ways
 * start just after the opening quote, run over plain bytes, and turn to an escape handler at each
 * backslash until the closing quote is consumed. They share the hex decoder, but only the storing
 * way pairs surrogates and checks the finished text as UTF-8.
 */
#include "core/json/detail/text_source.hpp"

#include <cstdint>
#include <string>

#include "core/json/detail/messages.hpp"
#include "core/util/utf8.hpp"

namespace vlm::json::detail {
namespace {

constexpr std::uint16_t kLeadSurrogateFirst = 0xD800;
constexpr std::uint16_t kLeadSurrogateLast = 0xDBFF;
constexpr std::uint16_t kTrailSurrogateFirst = 0xDC00;
constexpr std::uint16_t kTrailSurrogateLast = 0xDFFF;
constexpr std::uint32_t kSupplementaryPlaneStart = 0x10000;
constexpr int kHexDigitsPerEscape = 4;

// The -1 lets the caller tell a bad digit from the valid results 0 to 15.
int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Strings

Status TextSource::parse_str(std::string& out) {
  // Clearing first lets callers reuse one string for many keys.
  out.clear();
  std::size_t start = index_;
  for (;;) {
    while (index_ < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[index_]);
      // Bytes of multi-byte UTF-8 characters are 0x80 or above, so none can be mistaken for a
      // quote or a backslash.
      if (c == '"' || c == '\\' || c < kFirstNonControl) break;
      ++index_;
    }
    if (index_ == text_.size()) return std::unexpected(error(msg::kEofWhileParsingString));
    const auto c = static_cast<unsigned char>(text_[index_]);
    if (c == '"') {
      out.append(text_.substr(start, index_ - start));
      ++index_;
      // Checked once over the whole string, after the quote is consumed, so the error is placed
      // past the string and not at the bad byte.
      if (!is_valid_utf8(out)) return std::unexpected(error(msg::kInvalidUnicodeCodePoint));
      return {};
    }
    if (c == '\\') {
      out.append(text_.substr(start, index_ - start));
      ++index_;
      if (auto s = parse_escape(out); !s) return s;
      // The next plain run begins after the escape. For a\nb the pieces added are a, a line feed
      // and b; with the old start, the raw escape would be copied as well.
      start = index_;
      continue;
    }
    ++index_;
    return std::unexpected(error(msg::kControlCharacter));
  }
}

Status TextSource::parse_escape(std::string& out) {
  auto c = next_char();
  if (!c) return std::unexpected(error(msg::kEofWhileParsingString));
  switch (*c) {
    case '"': out.push_back('"'); break;
    case '\\': out.push_back('\\'); break;
    case '/': out.push_back('/'); break;
    case 'b': out.push_back('\b'); break;
    case 'f': out.push_back('\f'); break;
    case 'n': out.push_back('\n'); break;
    case 'r': out.push_back('\r'); break;
    case 't': out.push_back('\t'); break;
    case 'u': return parse_unicode_escape(out);
    default: return std::unexpected(error(msg::kInvalidEscape));
  }
  return {};
}

Expected<std::uint16_t> TextSource::decode_hex_escape() {
  if (text_.size() - index_ < kHexDigitsPerEscape) {
    index_ = text_.size();
    return std::unexpected(error(msg::kEofWhileParsingString));
  }
  const std::string_view digits = text_.substr(index_, kHexDigitsPerEscape);
  // All four digits are passed before they are checked, so an error about any of them is placed
  // after the fourth.
  index_ += kHexDigitsPerEscape;
  std::uint16_t value = 0;
  for (char d : digits) {
    const int v = hex_value(static_cast<unsigned char>(d));
    if (v < 0) return std::unexpected(error(msg::kInvalidEscape));
    // For 00e9 the value runs 0, 0, 14, 233. Four digits give at most 0xFFFF, so 16 bits are
    // enough.
    value = static_cast<std::uint16_t>(value * 16 + v);
  }
  return value;
}

// After "\u": one code unit, or a surrogate pair written as two escapes.
Status TextSource::parse_unicode_escape(std::string& out) {
  auto first = decode_hex_escape();
  if (!first) return std::unexpected(std::move(first.error()));
  const std::uint16_t n1 = *first;
  // A trailing surrogate with nothing before it is reported with the leading-surrogate text.
  if (n1 >= kTrailSurrogateFirst && n1 <= kTrailSurrogateLast) {
    return std::unexpected(error(msg::kLoneLeadingSurrogate));
  }
  // Outside the surrogate range, one unit is a whole character.
  if (n1 < kLeadSurrogateFirst || n1 > kLeadSurrogateLast) {
    util::append_utf8(out, static_cast<char32_t>(n1));
    return {};
  }
  for (char expected : {'\\', 'u'}) {
    auto c = peek();
    if (!c) return std::unexpected(error(msg::kEofWhileParsingString));
    eat_char();
    if (*c != static_cast<unsigned char>(expected)) return std::unexpected(error(msg::kUnexpectedEndOfHexEscape));
  }
  auto second = decode_hex_escape();
  if (!second) return std::unexpected(std::move(second.error()));
  const std::uint16_t n2 = *second;
  if (n2 < kTrailSurrogateFirst || n2 > kTrailSurrogateLast) {
    return std::unexpected(error(msg::kLoneLeadingSurrogate));
  }
  const std::uint32_t cp = ((static_cast<std::uint32_t>(n1 - kLeadSurrogateFirst) << 10) |
                            static_cast<std::uint32_t>(n2 - kTrailSurrogateFirst)) +
                           kSupplementaryPlaneStart;
  util::append_utf8(out, static_cast<char32_t>(cp));
  return {};
}

// Checks quotes, escapes and control bytes only, as no text is built. A control byte is left
// unread, so its error lies one byte earlier than the one from parse_str.
Status TextSource::ignore_str() {
  for (;;) {
    while (index_ < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[index_]);
      if (c == '"' || c == '\\' || c < kFirstNonControl) break;
      ++index_;
    }
    if (index_ == text_.size()) return std::unexpected(error(msg::kEofWhileParsingString));
    const auto c = static_cast<unsigned char>(text_[index_]);
    if (c == '"') {
      ++index_;
      return {};
    }
    if (c != '\\') return std::unexpected(error(msg::kControlCharacter));
    ++index_;
    if (auto s = ignore_escape(); !s) return s;
  }
}

Status TextSource::ignore_escape() {
  auto c = next_char();
  if (!c) return std::unexpected(error(msg::kEofWhileParsingString));
  switch (*c) {
    case '"':
    case '\\':
    case '/':
    case 'b':
    case 'f':
    case 'n':
    case 'r':
    case 't': return {};
    case 'u': {
      // The four digits must be valid hex, but the unit is dropped, so surrogates are not matched
      // up here.
      auto unit = decode_hex_escape();
      if (!unit) return std::unexpected(std::move(unit.error()));
      return {};
    }
    default: return std::unexpected(error(msg::kInvalidEscape));
  }
}

}  // namespace vlm::json::detail
