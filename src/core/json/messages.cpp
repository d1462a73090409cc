/*
 * Builds the errors the readers report and the quoted text inside them, and turns a parsed Number
 * into the integer or double a field wants. The builders nest: field and variant errors list names
 * through one_of, length errors go through invalid_length, and the integer conversions describe a
 * refused number through unexpected_number. Of the builders here, error_at alone fills in line and
 * column; the rest leave line at 0, which display() takes as having no place to print. Nothing is
 * kept between calls.
 */
#include "core/json/detail/messages.hpp"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>
#include <unicode/uchar.h>

#include "core/json/detail/number_text.hpp"

namespace vlm::json {

std::string ReadError::display() const {
  if (line == 0) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

namespace detail {
namespace {

constexpr char32_t kReplacementCharacter = 0xFFFD;
// Combining characters start above the spacing modifier letters; below this none is escaped.
constexpr char32_t kFirstGraphemeExtendCandidate = 0x300;
constexpr unsigned char kFirstPrintableAscii = 0x20;
constexpr unsigned char kLastPrintableAscii = 0x7E;

// Decodes one character at `i` of valid UTF-8; an invalid byte reads as U+FFFD of length 1.
char32_t decode_utf8(std::string_view s, std::size_t i, std::size_t& length) {
  // The lead byte picks the length, longest first; a stray continuation byte (0x80 to 0xBF) gets
  // 0. A byte such as 0xF8, which starts no character, still gets 4 here and is turned down by
  // is_valid_utf8 below.
  const auto b0 = static_cast<unsigned char>(s[i]);
  auto cont = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k]) & 0x3F); };
  if (b0 < 0x80) {
    length = 1;
    return b0;
  }
  std::size_t need = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
  // Bounds and validity are settled before any shifting, so cont() stays inside `s` and the
  // results below are neither overlong forms nor surrogates. Length 1 on failure makes the caller
  // resume at the very next byte: a cut-off E2 82 yields two replacement characters.
  if (need == 0 || i + need > s.size() || !is_valid_utf8(s.substr(i, need))) {
    length = 1;
    return kReplacementCharacter;
  }
  length = need;
  if (need == 2) return (static_cast<char32_t>(b0 & 0x1F) << 6) | cont(1);
  // For E2 82 AC: 0x2 << 12 is 0x2000, 0x02 << 6 is 0x80, and the last six bits are 0x2C, giving
  // U+20AC.
  if (need == 3) return (static_cast<char32_t>(b0 & 0x0F) << 12) | (cont(1) << 6) | cont(2);
  return (static_cast<char32_t>(b0 & 0x07) << 18) | (cont(1) << 12) | (cont(2) << 6) | cont(3);
}

// Separators, controls, format characters, surrogates, private use and unassigned code points
// are not printable; the space is.
bool is_printable(char32_t c) {
  if (c < kFirstPrintableAscii) return false;
  // Answering ASCII here is what keeps the space printable, since the switch refuses space
  // separators such as U+00A0. 0x7F goes on to the switch and is refused there as a control
  // character.
  if (c <= kLastPrintableAscii) return true;
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_SPACE_SEPARATOR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED: return false;
    default: return true;
  }
}

bool is_grapheme_extended(char32_t c) {
  return c >= kFirstGraphemeExtendCandidate && u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_GRAPHEME_EXTEND);
}

}  // namespace

ReadError error_at(std::string_view text, std::size_t index, std::string_view message) {
  const std::string_view before = text.substr(0, index);
  const std::size_t last_newline = before.rfind('\n');
  const std::size_t start_of_line = last_newline == std::string_view::npos ? 0 : last_newline + 1;
  const auto lines = static_cast<std::size_t>(std::count(before.begin(), before.begin() + start_of_line, '\n'));
  return ReadError{std::string(message), 1 + lines, index - start_of_line};
}

ReadError invalid_type(std::string_view unexpected, std::string_view expected) {
  return ReadError{fmt::format("invalid type: {}, expected {}", unexpected, expected)};
}

ReadError invalid_value(std::string_view unexpected, std::string_view expected) {
  return ReadError{fmt::format("invalid value: {}, expected {}", unexpected, expected)};
}

ReadError invalid_length(std::size_t len, std::string_view expected) {
  return ReadError{fmt::format("invalid length {}, expected {}", len, expected)};
}

std::string unexpected_bool(bool value) { return value ? "boolean `true`" : "boolean `false`"; }

// Both integer kinds read alike in a message, while f64_text keeps the fraction, so 5.0 shows as
// `5.0` and can be told from the integer `5`.
std::string unexpected_number(const Number& n) {
  switch (n.kind) {
    case Number::Kind::Unsigned: return fmt::format("integer `{}`", n.u);
    case Number::Kind::Signed: return fmt::format("integer `{}`", n.i);
    case Number::Kind::Float: break;
  }
  return fmt::format("floating point `{}`", f64_text(n.f));
}

std::string unexpected_string(std::string_view value) { return "string " + debug_string(value); }

// Quotes a string for an error message. The result is valid UTF-8 even when the input is not,
// because bad bytes are replaced one by one. Single quotes and printable non-ASCII characters pass
// through unchanged.
std::string debug_string(std::string_view value) {
  std::string out;
  out.reserve(value.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < value.size();) {
    std::size_t length = 1;
    const char32_t c = decode_utf8(value, i, length);
    switch (c) {
      case U'\0': out += "\\0"; break;
      case U'\t': out += "\\t"; break;
      case U'\r': out += "\\r"; break;
      case U'\n': out += "\\n"; break;
      case U'\\': out += "\\\\"; break;
      case U'"': out += "\\\""; break;
      default:
        // Length 1 marks an undecodable byte. A genuine U+FFFD in the input has length 3 and is
        // copied by the last branch.
        if (c == kReplacementCharacter && length == 1) {
          out += "\xEF\xBF\xBD";
        } else if (is_grapheme_extended(c) || !is_printable(c)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        } else {
          out.append(value.substr(i, length));
        }
    }
    i += length;
  }
  out.push_back('"');
  return out;
}

std::string one_of(std::span<const std::string_view> names) {
  // One and two names have their own wording, the latter without a comma. An empty list would
  // produce a bare "one of ", so callers must handle it first, as the unknown field and variant
  // errors do.
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* end = p + bytes.size();
  while (p < end) {
    const unsigned char b0 = *p;
    if (b0 < 0x80) {
      ++p;
      continue;
    }
    std::size_t need = 0;
    // `lo` and `hi` bound the second byte only, where the lead byte may narrow the range; later
    // bytes take the full 0x80 to 0xBF. For instance E0 80 80 fails because 0x80 is below 0xA0.
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      need = 1;
    } else if (b0 == 0xE0) {
      need = 2, lo = 0xA0;  // no overlong forms
    } else if (b0 == 0xED) {
      need = 2, hi = 0x9F;  // no surrogates
    } else if (b0 >= 0xE1 && b0 <= 0xEF) {
      need = 2;
    } else if (b0 == 0xF0) {
      need = 3, lo = 0x90;
    } else if (b0 >= 0xF1 && b0 <= 0xF3) {
      need = 3;
    } else if (b0 == 0xF4) {
      need = 3, hi = 0x8F;  // nothing above U+10FFFF
    } else {
      return false;
    }
    // `need` excludes the lead byte, so need + 1 bytes must remain. This has to come before p[1]
    // is read.
    if (static_cast<std::size_t>(end - p) <= need) return false;
    if (p[1] < lo || p[1] > hi) return false;
    for (std::size_t k = 2; k <= need; ++k) {
      if (p[k] < 0x80 || p[k] > 0xBF) return false;
    }
    p += need + 1;
  }
  return true;
}

ReadError missing_field_error(std::string_view key) { return ReadError{fmt::format("missing field `{}`", key)}; }

ReadError duplicate_field_error(std::string_view key) { return ReadError{fmt::format("duplicate field `{}`", key)}; }

ReadError unknown_field_error(std::string_view key, std::span<const std::string_view> expected) {
  if (expected.empty()) return ReadError{fmt::format("unknown field `{}`, there are no fields", key)};
  return ReadError{fmt::format("unknown field `{}`, expected {}", key, one_of(expected))};
}

ReadError unknown_variant_error(std::string_view value, std::span<const std::string_view> expected) {
  if (expected.empty()) return ReadError{fmt::format("unknown variant `{}`, there are no variants", value)};
  return ReadError{fmt::format("unknown variant `{}`, expected {}", value, one_of(expected))};
}

ReadError record_length_error(std::size_t len, std::string_view expecting, std::size_t count) {
  if (count == 1) return invalid_length(len, fmt::format("{} with 1 element", expecting));
  return invalid_length(len, fmt::format("{} with {} elements", expecting, count));
}

ReadError fixed_array_length_error(std::size_t len, std::size_t count) {
  return invalid_length(len, fmt::format("an array of length {}", count));
}

ReadError untagged_mismatch_error(std::string_view name) {
  return ReadError{fmt::format("data did not match any variant of untagged enum {}", name)};
}

// A float is refused as the wrong type even when it is whole, such as 5.0; an integer outside the
// range is refused as a wrong value.
Expected<std::uint64_t> number_to_unsigned(const Number& n, std::uint64_t max, std::string_view expecting) {
  switch (n.kind) {
    case Number::Kind::Unsigned:
      if (n.u <= max) return n.u;
      break;
    case Number::Kind::Signed:
      // The sign is tested before the cast, since -1 would turn into 18446744073709551615 and pass
      // when `max` is that large.
      if (n.i >= 0 && static_cast<std::uint64_t>(n.i) <= max) return static_cast<std::uint64_t>(n.i);
      break;
    case Number::Kind::Float: return std::unexpected(invalid_type(unexpected_number(n), expecting));
  }
  return std::unexpected(invalid_value(unexpected_number(n), expecting));
}

Expected<std::int64_t> number_to_signed(const Number& n, std::int64_t min, std::int64_t max, std::string_view expecting) {
  switch (n.kind) {
    case Number::Kind::Unsigned:
      // Expects `max` to be zero or more: a negative one would become a huge unsigned bound. Once
      // the test passes, the cast back to signed cannot change the value.
      if (n.u <= static_cast<std::uint64_t>(max)) return static_cast<std::int64_t>(n.u);
      break;
    case Number::Kind::Signed:
      if (n.i >= min && n.i <= max) return n.i;
      break;
    case Number::Kind::Float: return std::unexpected(invalid_type(unexpected_number(n), expecting));
  }
  return std::unexpected(invalid_value(unexpected_number(n), expecting));
}

// Integers are accepted where a double is wanted. Beyond 2^53 they may round: 9007199254740993
// becomes 9007199254740992.
double number_to_double(const Number& n) {
  switch (n.kind) {
    case Number::Kind::Unsigned: return static_cast<double>(n.u);
    case Number::Kind::Signed: return static_cast<double>(n.i);
    case Number::Kind::Float: break;
  }
  return n.f;
}

Source::~Source() = default;

}  // namespace detail
}  // namespace vlm::json
