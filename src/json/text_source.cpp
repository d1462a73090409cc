/*
 * Reads JSON text byte by byte through one shared index, into scalars, into Content trees, or into
 * nothing when a value is skipped. Containers are walked in a fixed order: a begin call, then
 * next_element or next_key until it returns false, and last end, which consumes the closing
 * bracket. A stack of flags tells whether a comma is due, and a depth counter refuses deep nesting
 * when the limit is on. Failures return as ReadError values placed by the index, so the moment at
 * which a byte is consumed matters as much as the test made on it.
 */
#include "json/detail/text_source.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include "json/detail/messages.hpp"

namespace vlm::json::detail {
namespace {

// Powers of ten as exact decimal literals (each correctly rounded), indexed by exponent. Floats
// are built as significand × 10^exponent with one multiplication or division by this table, the
// deserializer's own (fast, not always correctly rounded) method, so that values and therefore
// error texts agree with it.
constexpr double kPow10[] = {
    1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15, 1e16,
    1e17, 1e18, 1e19, 1e20, 1e21, 1e22, 1e23, 1e24, 1e25, 1e26, 1e27, 1e28, 1e29, 1e30, 1e31, 1e32,
    1e33, 1e34, 1e35, 1e36, 1e37, 1e38, 1e39, 1e40, 1e41, 1e42, 1e43, 1e44, 1e45, 1e46, 1e47, 1e48,
    1e49, 1e50, 1e51, 1e52, 1e53, 1e54, 1e55, 1e56, 1e57, 1e58, 1e59, 1e60, 1e61, 1e62, 1e63, 1e64,
    1e65, 1e66, 1e67, 1e68, 1e69, 1e70, 1e71, 1e72, 1e73, 1e74, 1e75, 1e76, 1e77, 1e78, 1e79, 1e80,
    1e81, 1e82, 1e83, 1e84, 1e85, 1e86, 1e87, 1e88, 1e89, 1e90, 1e91, 1e92, 1e93, 1e94, 1e95, 1e96,
    1e97, 1e98, 1e99, 1e100, 1e101, 1e102, 1e103, 1e104, 1e105, 1e106, 1e107, 1e108, 1e109, 1e110,
    1e111, 1e112, 1e113, 1e114, 1e115, 1e116, 1e117, 1e118, 1e119, 1e120, 1e121, 1e122, 1e123,
    1e124, 1e125, 1e126, 1e127, 1e128, 1e129, 1e130, 1e131, 1e132, 1e133, 1e134, 1e135, 1e136,
    1e137, 1e138, 1e139, 1e140, 1e141, 1e142, 1e143, 1e144, 1e145, 1e146, 1e147, 1e148, 1e149,
    1e150, 1e151, 1e152, 1e153, 1e154, 1e155, 1e156, 1e157, 1e158, 1e159, 1e160, 1e161, 1e162,
    1e163, 1e164, 1e165, 1e166, 1e167, 1e168, 1e169, 1e170, 1e171, 1e172, 1e173, 1e174, 1e175,
    1e176, 1e177, 1e178, 1e179, 1e180, 1e181, 1e182, 1e183, 1e184, 1e185, 1e186, 1e187, 1e188,
    1e189, 1e190, 1e191, 1e192, 1e193, 1e194, 1e195, 1e196, 1e197, 1e198, 1e199, 1e200, 1e201,
    1e202, 1e203, 1e204, 1e205, 1e206, 1e207, 1e208, 1e209, 1e210, 1e211, 1e212, 1e213, 1e214,
    1e215, 1e216, 1e217, 1e218, 1e219, 1e220, 1e221, 1e222, 1e223, 1e224, 1e225, 1e226, 1e227,
    1e228, 1e229, 1e230, 1e231, 1e232, 1e233, 1e234, 1e235, 1e236, 1e237, 1e238, 1e239, 1e240,
    1e241, 1e242, 1e243, 1e244, 1e245, 1e246, 1e247, 1e248, 1e249, 1e250, 1e251, 1e252, 1e253,
    1e254, 1e255, 1e256, 1e257, 1e258, 1e259, 1e260, 1e261, 1e262, 1e263, 1e264, 1e265, 1e266,
    1e267, 1e268, 1e269, 1e270, 1e271, 1e272, 1e273, 1e274, 1e275, 1e276, 1e277, 1e278, 1e279,
    1e280, 1e281, 1e282, 1e283, 1e284, 1e285, 1e286, 1e287, 1e288, 1e289, 1e290, 1e291, 1e292,
    1e293, 1e294, 1e295, 1e296, 1e297, 1e298, 1e299, 1e300, 1e301, 1e302, 1e303, 1e304, 1e305,
    1e306, 1e307, 1e308};
// The table runs from 1e0 to 1e308, so it has 309 entries and its last index is 308.
// f64_from_parts relies on index and exponent being the same number; a missing or extra entry
// would shift the values after it.
constexpr int kPow10Count = static_cast<int>(std::size(kPow10));
constexpr int kLargestPow10Exponent = kPow10Count - 1;
constexpr double kLargestPow10 = kPow10[kLargestPow10Exponent];

// UTF-16 sets these two ranges aside for the halves of a pair. Each half carries 10 bits, and the
// 20 joined bits count from U+10000.
constexpr std::uint16_t kLeadSurrogateFirst = 0xD800;
constexpr std::uint16_t kLeadSurrogateLast = 0xDBFF;
constexpr std::uint16_t kTrailSurrogateFirst = 0xDC00;
constexpr std::uint16_t kTrailSurrogateLast = 0xDFFF;
constexpr std::uint32_t kSupplementaryPlaneStart = 0x10000;
constexpr int kHexDigitsPerEscape = 4;
constexpr unsigned char kFirstNonControl = 0x20;

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
// These four bytes are the whole of JSON's whitespace. The standard isspace would also take form
// feed and vertical tab, and it depends on the locale.
bool is_whitespace(unsigned char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

// Whether value * 10 + digit exceeds max.
template <class T>
bool overflows(T value, T digit, T max) {
  // The product itself could wrap, so the test compares with max / 10 and max % 10 instead. For 64
  // bits those are 1844674407370955161 and 5: with exactly that value a digit of 5 still fits and
  // 6 does not.
  return value >= max / 10 && (value > max / 10 || digit > max % 10);
}

// The result is 0 to 15, or -1 for a byte that is no hex digit, which decode_hex_escape turns into
// an error.
int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The leading byte tells the length and each later byte carries 6 bits. U+20AC gives E2 82 AC: the
// top 4 bits are 2, the next 6 are 02 and the last 6 are 2C. Surrogates are not refused here, so
// the caller has to pass a real code point, as parse_unicode_escape does.
void push_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The sum is formed in 64 bits, because adding two ints near their limits would be undefined
// behaviour. 5 plus 2147483647 stays at 2147483647, which f64_from_parts then treats like any
// other huge exponent.
int saturating_add(int a, int b) {
  const long long sum = static_cast<long long>(a) + b;
  return static_cast<int>(std::clamp<long long>(sum, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

Number float_number(double f) { return Number{Number::Kind::Float, 0, 0, f}; }

void set_number(Content& out, const Number& n) {
  out.number = n;
  switch (n.kind) {
    case Number::Kind::Unsigned: out.kind = Content::Kind::Unsigned; break;
    case Number::Kind::Signed: out.kind = Content::Kind::Signed; break;
    case Number::Kind::Float: out.kind = Content::Kind::Float; break;
  }
}

}  // namespace

TextSource::TextSource(std::string_view text, bool depth_limited) : text_(text), depth_limited_(depth_limited) {}

// ---------------------------------------------------------------------------------------------
// Positions: an error "at the index" names the bytes before the reader's index; a "peek error"
// names one byte further, as if the byte looked at had been consumed.

ReadError TextSource::error(std::string_view message) const { return error_at(text_, index_, message); }

ReadError TextSource::peek_error(std::string_view message) const {
  // At the end of the text there is no further byte to count, so the minimum makes both kinds of
  // error name the same place.
  return error_at(text_, std::min(text_.size(), index_ + 1), message);
}

ReadError TextSource::fix(ReadError error) {
  // The first place given to an error wins. Outer calls can therefore apply this to whatever comes
  // up from below without moving a syntax error away from its own byte.
  if (error.has_position()) return error;
  return error_at(text_, index_, error.message);
}

std::optional<unsigned char> TextSource::peek() const {
  if (index_ < text_.size()) return static_cast<unsigned char>(text_[index_]);
  return std::nullopt;
}

// The end of the text and a real zero byte look alike here. That suits callers that test for
// particular non-zero bytes; where the end needs its own error, peek or parse_whitespace is used.
unsigned char TextSource::peek_or_null() const { return peek().value_or(0); }

std::optional<unsigned char> TextSource::next_char() {
  auto c = peek();
  if (c) ++index_;
  return c;
}

// Returns the first byte that is not whitespace but leaves it unread, so callers can choose a
// branch or build a peek error before consuming it. An empty result means the end of the text.
std::optional<unsigned char> TextSource::parse_whitespace() {
  for (;;) {
    auto c = peek();
    if (!c || !is_whitespace(*c)) return c;
    eat_char();
  }
}

Status TextSource::finish() {
  // Called after a complete value: whitespace may follow it, but any other byte is an error.
  if (parse_whitespace()) return std::unexpected(peek_error(msg::kTrailingCharacters));
  return {};
}

// ---------------------------------------------------------------------------------------------
// Containers

Status TextSource::enter_container() {
  // The counter falls before it is tested, so a start value of 3 admits two nested containers and
  // refuses the third. Callers do this before consuming the bracket, which makes the peek error
  // name the bracket itself.
  --remaining_depth_;
  if (depth_limited_ && remaining_depth_ == 0) return std::unexpected(peek_error(msg::kRecursionLimitExceeded));
  return {};
}

// The flag says that no item has been read yet, so the next one needs no comma. There is one flag
// per open container, and end pops it.
void TextSource::open(Form) { first_.push_back(true); }

// Undoes enter_container and open whatever the outcome of the body was, so depth and flags stay
// balanced on failure too. It must be called exactly once for each open.
Status TextSource::end(Form form, Status inner) {
  leave_container();
  first_.pop_back();
  // The closing is attempted even after a failure inside: an error without a place is then
  // placed after it, which is where the deserializer we match reports such errors.
  Status closing = form == Form::Seq ? end_seq() : end_map();
  // An error from inside outranks one from the closing. A syntax error keeps its own place, while
  // a missing field in {"a":1} had none and is placed after the brace that end_map has just
  // consumed.
  if (!inner) return std::unexpected(fix(std::move(inner.error())));
  if (!closing) return std::unexpected(fix(std::move(closing.error())));
  return {};
}

Status TextSource::end_seq() {
  auto c = parse_whitespace();
  if (!c) return std::unexpected(peek_error(msg::kEofWhileParsingList));
  if (*c == ']') {
    eat_char();
    return {};
  }
  // A caller may stop before the items run out, so a comma can still stand here. After one element
  // has been read, [1,2] ends in trailing characters and [1,] in a trailing comma; the byte behind
  // the comma decides.
  if (*c == ',') {
    eat_char();
    auto next = parse_whitespace();
    if (next && *next == ']') return std::unexpected(peek_error(msg::kTrailingComma));
  }
  return std::unexpected(peek_error(msg::kTrailingCharacters));
}

Status TextSource::end_map() {
  auto c = parse_whitespace();
  if (!c) return std::unexpected(peek_error(msg::kEofWhileParsingObject));
  if (*c == '}') {
    eat_char();
    return {};
  }
  if (*c == ',') return std::unexpected(peek_error(msg::kTrailingComma));
  return std::unexpected(peek_error(msg::kTrailingCharacters));
}

// A record may be written as an array of its values or as an object. The returned form tells the
// caller whether to go on with next_element or next_key, and must be handed back to end.
Expected<Form> TextSource::begin_struct(std::string_view expecting) {
  auto c = parse_whitespace();
  if (!c) return std::unexpected(peek_error(msg::kEofWhileParsingValue));
  if (*c != '[' && *c != '{') return std::unexpected(peek_invalid_type(expecting));
  if (auto s = enter_container(); !s) return std::unexpected(std::move(s.error()));
  eat_char();
  const Form form = *c == '[' ? Form::Seq : Form::Map;
  open(form);
  return form;
}

Status TextSource::begin_seq() {
  auto c = parse_whitespace();
  if (!c) return std::unexpected(peek_error(msg::kEofWhileParsingValue));
  if (*c != '[') return std::unexpected(peek_invalid_type(expecting::kSequence));
  if (auto s = enter_container(); !s) return s;
  eat_char();
  open(Form::Seq);
  return {};
}

Status TextSource::begin_map() {
  auto c = parse_whitespace();
  if (!c) return std::unexpected(peek_error(msg::kEofWhileParsingValue));
  if (*c != '{') return std::unexpected(peek_invalid_type(expecting::kMap));
  if (auto s = enter_container(); !s) return s;
  eat_char();
  open(Form::Map);
  return {};
}

// True means the index stands at an element that the caller must now read; false means the closing
// bracket was seen and left for end. In [1, 2] the first call clears the flag, the second consumes
// the comma and the third returns false.
Expected<bool> TextSource::next_element() {
  auto c = parse_whitespace();
  if (!c) return std::unexpected(peek_error(msg::kEofWhileParsingList));
  if (*c == ']') return false;
  if (first_.back()) {
    first_.back() = false;
    return true;
  }
  if (*c != ',') return std::unexpected(peek_error(msg::kExpectedListCommaOrEnd));
  eat_char();
  auto next = parse_whitespace();
  if (!next) return std::unexpected(peek_error(msg::kEofWhileParsingValue));
  if (*next == ']') return std::unexpected(peek_error(msg::kTrailingComma));
  return true;
}

// On true, key holds the decoded name and the index stands just behind its closing quote. The
// colon is still unread, so begin_value has to come before the read of the value.
Expected<bool> TextSource::next_key(std::string& key) {
  auto c = parse_whitespace();
  if (!c) return std::unexpected(peek_error(msg::kEofWhileParsingObject));
  if (*c == '}') return false;
  // Before the first key a comma is merely a byte that is not a quote, so {,} fails as a key that
  // is not a string rather than as a trailing comma.
  if (first_.back()) {
    first_.back() = false;
    if (*c != '"') return std::unexpected(peek_error(msg::kKeyMustBeAString));
  } else if (*c == ',') {
    eat_char();
    auto next = parse_whitespace();
    if (!next) return std::unexpected(peek_error(msg::kEofWhileParsingValue));
    if (*next == '}') return std::unexpected(peek_error(msg::kTrailingComma));
    if (*next != '"') return std::unexpected(peek_error(msg::kKeyMustBeAString));
  } else {
    return std::unexpected(peek_error(msg::kExpectedObjectCommaOrEnd));
  }
  eat_char();
  if (auto s = parse_str(key); !s) return std::unexpected(std::move(s.error()));
  return true;
}

Status TextSource::begin_value() { return parse_object_colon(); }

Status TextSource::parse_object_colon() {
  auto c = parse_whitespace();
  if (!c) return std::unexpected(peek_error(msg::kEofWhileParsingObject));
  if (*c != ':') return std::unexpected(peek_error(msg::kExpectedColon));
  eat_char();
  return {};
}

// ---------------------------------------------------------------------------------------------
// Scalars

Status TextSource::parse_ident(std::string_view rest) {
  // The caller has consumed the first letter and passes the rest. Each byte is consumed before it
  // is compared, so the error place includes the wrong one. Nothing past the last letter is looked
  // at: in truex the x is left to the next read.
  for (char expected : rest) {
    auto c = next_char();
    if (!c) return std::unexpected(error(msg::kEofWhileParsingValue));
    if (*c != static_cast<unsigned char>(expected)) return std::unexpected(error(msg::kExpectedIdent));
  }
  return {};
}

Status TextSource::read_bool(bool& out) {
  auto c = parse_whitespace();
  if (!c) return std::unexpected(peek_error(msg::kEofWhileParsingValue));
  if (*c == 't') {
    eat_char();
    // The result is set before the rest of the word is checked, so it means nothing if the call
    // fails.
    out = true;
    return parse_ident("rue");
  }
  if (*c == 'f') {
    eat_char();
    out = false;
    return parse_ident("alse");
  }
  return std::unexpected(peek_invalid_type(expecting::kBoolean));
}

Status TextSource::read_string(std::string& out) {
  auto c = parse_whitespace();
  if (!c) return std::unexpected(peek_error(msg::kEofWhileParsingValue));
  if (*c != '"') return std::unexpected(peek_invalid_type(expecting::kString));
  eat_char();
  return parse_str(out);
}

Expected<Number> TextSource::read_number(std::string_view expecting) {
  auto c = parse_whitespace();
  if (!c) return std::unexpected(peek_error(msg::kEofWhileParsingValue));
  // Only a minus sign is consumed here; parse_integer expects to stand at the first digit and
  // learns the sign from its argument. A plus sign is no number in JSON and ends as an
  // expected-value error.
  if (*c == '-') {
    eat_char();
    return parse_integer(false);
  }
  if (is_digit(*c)) return parse_integer(true);
  return std::unexpected(peek_invalid_type(expecting));
}

Expected<bool> TextSource::read_null() {
  auto c = parse_whitespace();
  // False covers both another value and the end of the text, with only whitespace consumed, so the
  // caller can go on to read the real value. Once an n has been seen the word must be null, or the
  // call fails.
  if (!c || *c != 'n') return false;
  eat_char();
  if (auto s = parse_ident("ull"); !s) return std::unexpected(std::move(s.error()));
  return true;
}

Status TextSource::read_any(nlohmann::json& out) {
  Content content;
  // The tree is complete before out is touched, so a syntax error leaves the caller's value as it
  // was.
  if (auto s = parse_content(content); !s) return s;
  content_to_json(content, out);
  return {};
}

Status TextSource::skip() { return ignore_value(); }

// Names the value that stands where another type was wanted. A scalar is read through to do this,
// so a malformed one, such as tru, reports its own syntax error instead of the type mismatch.
ReadError TextSource::peek_invalid_type(std::string_view expecting) {
  ReadError err;
  switch (peek_or_null()) {
    case 'n':
      eat_char();
      if (auto s = parse_ident("ull"); !s) return std::move(s.error());
      err = invalid_type(unexpected::kNull, expecting);
      break;
    case 't':
      eat_char();
      if (auto s = parse_ident("rue"); !s) return std::move(s.error());
      err = invalid_type(unexpected_bool(true), expecting);
      break;
    case 'f':
      eat_char();
      if (auto s = parse_ident("alse"); !s) return std::move(s.error());
      err = invalid_type(unexpected_bool(false), expecting);
      break;
    case '-': {
      eat_char();
      auto n = parse_integer(false);
      if (!n) return std::move(n.error());
      err = invalid_type(unexpected_number(*n), expecting);
      break;
    }
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9': {
      auto n = parse_integer(true);
      if (!n) return std::move(n.error());
      err = invalid_type(unexpected_number(*n), expecting);
      break;
    }
    case '"': {
      eat_char();
      std::string text;
      if (auto s = parse_str(text); !s) return std::move(s.error());
      err = invalid_type(unexpected_string(text), expecting);
      break;
    }
    // An array or object is named without being consumed.
    case '[': err = invalid_type(unexpected::kSequence, expecting); break;
    case '{': err = invalid_type(unexpected::kMap, expecting); break;
    default: return peek_error(msg::kExpectedValue);
  }
  // For a scalar the index is now behind the value, for an array or object still before its
  // bracket, and the error takes its place from there.
  return fix(std::move(err));
}

// ---------------------------------------------------------------------------------------------
// Strings

Status TextSource::parse_str(std::string& out) {
  // The opening quote is already consumed. Plain bytes are copied in runs, with start marking the
  // first byte not yet copied: for a\nb the run a is appended, then the decoded line feed, then
  // the run b.
  out.clear();
  std::size_t start = index_;
  for (;;) {
    while (index_ < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[index_]);
      if (c == '"' || c == '\\' || c < kFirstNonControl) break;
      ++index_;
    }
    if (index_ == text_.size()) return std::unexpected(error(msg::kEofWhileParsingString));
    const auto c = static_cast<unsigned char>(text_[index_]);
    if (c == '"') {
      out.append(text_.substr(start, index_ - start));
      ++index_;
      // The check covers the whole decoded string and comes after the closing quote is consumed,
      // so its error is placed behind the quote. push_utf8 appends whole sequences, so a failure
      // stems from raw bytes in the text.
      if (!is_valid_utf8(out)) return std::unexpected(error(msg::kInvalidUnicodeCodePoint));
      return {};
    }
    if (c == '\\') {
      out.append(text_.substr(start, index_ - start));
      ++index_;
      if (auto s = parse_escape(out); !s) return s;
      // The new run begins behind the escape; otherwise its source bytes would be copied besides
      // the decoded character.
      start = index_;
      continue;
    }
    // The control byte is consumed first so that the error place includes it.
    ++index_;
    return std::unexpected(error(msg::kControlCharacter));
  }
}

Status TextSource::parse_escape(std::string& out) {
  // The backslash is already consumed, and this byte selects the escape. An unknown one is counted
  // in the error place because next_char has moved past it.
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
  // The index does not pass the end of the text, so the subtraction cannot wrap. Fewer than four
  // bytes count as the end of the text even if one of them is the closing quote, and the index
  // jumps to the end to place the error there.
  if (text_.size() - index_ < kHexDigitsPerEscape) {
    index_ = text_.size();
    return std::unexpected(error(msg::kEofWhileParsingString));
  }
  const std::string_view digits = text_.substr(index_, kHexDigitsPerEscape);
  // All four bytes are consumed before they are checked, so a bad digit is reported behind the
  // group, not at the digit.
  index_ += kHexDigitsPerEscape;
  std::uint16_t value = 0;
  for (char d : digits) {
    const int v = hex_value(static_cast<unsigned char>(d));
    if (v < 0) return std::unexpected(error(msg::kInvalidEscape));
    // Four hex digits fill 16 bits exactly, so the cast loses nothing. 20AC runs through 2, 32 and
    // 522 to 8364.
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
  // Outside both surrogate ranges a code unit is already the code point. What passes this test is
  // a leading half, which must be followed at once by a second escape.
  if (n1 < kLeadSurrogateFirst || n1 > kLeadSurrogateLast) {
    push_utf8(out, n1);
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
  // The trailing half is below 0x400 after its subtraction, so it fits under the shifted leading
  // half. D83D and DE00 give 0x3D and 0x200, joined 0xF600, and with 0x10000 added U+1F600. The
  // addition must come after the joining.
  const std::uint32_t cp = ((static_cast<std::uint32_t>(n1 - kLeadSurrogateFirst) << 10) |
                            static_cast<std::uint32_t>(n2 - kTrailSurrogateFirst)) +
                           kSupplementaryPlaneStart;
  push_utf8(out, cp);
  return {};
}

// ---------------------------------------------------------------------------------------------
// Numbers

Expected<Number> TextSource::parse_integer(bool positive) {
  // Any minus sign is already consumed, so a digit has to stand here. The flag only affects the
  // sign of the result; the digits are always gathered as an unsigned significand.
  auto c = next_char();
  if (!c) return std::unexpected(error(msg::kEofWhileParsingValue));
  if (*c == '0') {
    // Only one leading zero.
    if (is_digit(peek_or_null())) return std::unexpected(peek_error(msg::kInvalidNumber));
    return parse_number(positive, 0);
  }
  if (*c < '1' || *c > '9') return std::unexpected(error(msg::kInvalidNumber));
  std::uint64_t significand = *c - '0';
  for (;;) {
    const unsigned char d = peek_or_null();
    if (!is_digit(d)) return parse_number(positive, significand);
    const std::uint64_t digit = d - '0';
    // Too long for 64 bits: it becomes a float.
    if (overflows<std::uint64_t>(significand, digit, std::numeric_limits<std::uint64_t>::max())) {
      // The digit that did not fit is still unread, so parse_long_integer counts it as the first
      // dropped one. 18446744073709551616 arrives there as 1844674407370955161 and leaves with
      // exponent 1.
      auto f = parse_long_integer(positive, significand);
      if (!f) return std::unexpected(std::move(f.error()));
      return float_number(*f);
    }
    eat_char();
    significand = significand * 10 + digit;
  }
}

Expected<Number> TextSource::parse_number(bool positive, std::uint64_t significand) {
  // The spelling decides the kind, not the value: 1 is an integer while 1.0 and 1e0 are floats.
  // Any other byte simply ends the number and is left for the next read.
  const unsigned char c = peek_or_null();
  if (c == '.' || c == 'e' || c == 'E') {
    auto f = c == '.' ? parse_decimal(positive, significand, 0) : parse_exponent(positive, significand, 0);
    if (!f) return std::unexpected(std::move(f.error()));
    return float_number(*f);
  }
  if (positive) return Number{Number::Kind::Unsigned, significand, 0, 0.0};
  // Two's complement negation; a result that is not negative (minus zero, or below the smallest
  // 64-bit integer) becomes a float.
  const auto negated = static_cast<std::int64_t>(std::uint64_t{0} - significand);
  // 5 wraps to the bit pattern of -5 and stays an integer, and so does 9223372036854775808, the
  // smallest value. One more wraps to a positive number and takes the float path. Zero goes there
  // too, because an integer could not hold its minus sign.
  if (negated >= 0) return float_number(-static_cast<double>(significand));
  return Number{Number::Kind::Signed, 0, negated, 0.0};
}

Expected<double> TextSource::parse_decimal(bool positive, std::uint64_t significand, int exponent_before_point) {
  eat_char();  // '.'
  // Each digit after the point extends the significand and lowers this exponent by one, so 12.34
  // becomes 1234 with exponent -2. The exponent before the point is nonzero only when
  // parse_long_integer has dropped digits.
  int exponent_after_point = 0;
  for (unsigned char d = peek_or_null(); is_digit(d); d = peek_or_null()) {
    const std::uint64_t digit = d - '0';
    if (overflows<std::uint64_t>(significand, digit, std::numeric_limits<std::uint64_t>::max())) {
      return parse_decimal_overflow(positive, significand, exponent_before_point + exponent_after_point);
    }
    eat_char();
    significand = significand * 10 + digit;
    --exponent_after_point;
  }
  // At least one digit after the point.
  if (exponent_after_point == 0) {
    if (peek()) return std::unexpected(peek_error(msg::kInvalidNumber));
    return std::unexpected(peek_error(msg::kEofWhileParsingValue));
  }
  const int exponent = exponent_before_point + exponent_after_point;
  const unsigned char c = peek_or_null();
  if (c == 'e' || c == 'E') return parse_exponent(positive, significand, exponent);
  return f64_from_parts(positive, significand, exponent);
}

Expected<double> TextSource::parse_exponent(bool positive, std::uint64_t significand, int starting_exponent) {
  eat_char();  // 'e' or 'E'
  bool positive_exponent = true;
  const unsigned char sign = peek_or_null();
  if (sign == '+') {
    eat_char();
  } else if (sign == '-') {
    eat_char();
    positive_exponent = false;
  }
  // After the optional sign a digit is required, so 1e and 1e+ fail. Using next_char puts the
  // offending byte inside the error place.
  auto first = next_char();
  if (!first) return std::unexpected(error(msg::kEofWhileParsingValue));
  if (!is_digit(*first)) return std::unexpected(error(msg::kInvalidNumber));
  int exponent = *first - '0';
  for (unsigned char d = peek_or_null(); is_digit(d); d = peek_or_null()) {
    eat_char();
    const int digit = d - '0';
    // Past the int range the exact exponent no longer matters, only its sign and whether the
    // significand is zero, so those are all that is passed on.
    if (overflows<int>(exponent, digit, std::numeric_limits<int>::max())) {
      return parse_exponent_overflow(positive, significand == 0, positive_exponent);
    }
    exponent = exponent * 10 + digit;
  }
  // The written exponent is added to the shift left by the point: 1.5e3 arrives as 15 with -1 and
  // leaves with 2, which gives 1500. Negating is fine because the exponent is between 0 and the
  // largest int.
  const int final_exponent = saturating_add(starting_exponent, positive_exponent ? exponent : -exponent);
  return f64_from_parts(positive, significand, final_exponent);
}

// An exponent too large for 32 bits: out of range upwards, zero downwards.
Expected<double> TextSource::parse_exponent_overflow(bool positive, bool zero_significand, bool positive_exponent) {
  // 1e99999999999 is out of range, whereas 0e99999999999 and 1e-99999999999 are both zero.
  if (!zero_significand && positive_exponent) return std::unexpected(error(msg::kNumberOutOfRange));
  while (is_digit(peek_or_null())) eat_char();
  // The remaining digits were consumed above so that the next read starts behind the number. The
  // minus sign survives as negative zero.
  return positive ? 0.0 : -0.0;
}

// Digits beyond 64 bits after the point are dropped.
Expected<double> TextSource::parse_decimal_overflow(bool positive, std::uint64_t significand, int exponent) {
  while (is_digit(peek_or_null())) eat_char();
  // The exponent stays unchanged because the dropped digits stand to the right of those kept. A
  // written exponent may still follow and is applied as usual.
  const unsigned char c = peek_or_null();
  if (c == 'e' || c == 'E') return parse_exponent(positive, significand, exponent);
  return f64_from_parts(positive, significand, exponent);
}

// Integer digits beyond 64 bits only raise the exponent.
Expected<double> TextSource::parse_long_integer(bool positive, std::uint64_t significand) {
  // Counts the digits dropped before the point. Each one stands for a factor of ten that the
  // significand lacks, so the count is passed on as the starting exponent for a fraction or a
  // written exponent.
  int exponent = 0;
  for (;;) {
    const unsigned char c = peek_or_null();
    if (is_digit(c)) {
      eat_char();
      ++exponent;
    } else if (c == '.') {
      return parse_decimal(positive, significand, exponent);
    } else if (c == 'e' || c == 'E') {
      return parse_exponent(positive, significand, exponent);
    } else {
      return f64_from_parts(positive, significand, exponent);
    }
  }
}

Expected<double> TextSource::f64_from_parts(bool positive, std::uint64_t significand, int exponent) {
  double f = static_cast<double>(significand);
  for (;;) {
    // The exponent can be the smallest int after saturating, and its negation does not fit an int,
    // hence the wider type.
    const long long magnitude = exponent < 0 ? -static_cast<long long>(exponent) : exponent;
    // The usual case takes one step: 1234 with exponent -2 is 1234 / 100. An exponent within the
    // table can still overflow, as 2 with 308 does, so the product is tested for infinity.
    if (magnitude < kPow10Count) {
      const double pow = kPow10[magnitude];
      if (exponent >= 0) {
        f *= pow;
        if (std::isinf(f)) return std::unexpected(error(msg::kNumberOutOfRange));
      } else {
        f /= pow;
      }
      break;
    }
    // Zero stays zero under any exponent, so this test must come before the range error. It also
    // ends the loop once repeated division has brought the value down to zero.
    if (f == 0.0) break;
    if (exponent >= 0) return std::unexpected(error(msg::kNumberOutOfRange));
    // Exponents below -308 are worked off in steps: -320 divides by 1e308, leaves -12 and then
    // divides by 1e12. Two full steps reduce even the largest 64-bit significand to zero, so a
    // hugely negative exponent does not loop for long.
    f /= kLargestPow10;
    exponent += kLargestPow10Exponent;
  }
  return positive ? f : -f;
}

// ---------------------------------------------------------------------------------------------
// Passing over values

Status TextSource::ignore_value() {
  // Open arrays and objects, innermost last, so that nesting costs no recursion.
  std::string enclosing_stack;
  // Holds the bracket of the innermost container while one of its items is read, with the outer
  // ones on the stack above. Each level costs one byte there, and enter_container is not called,
  // so the depth limit plays no part in skipping.
  std::optional<unsigned char> enclosing;
  for (;;) {
    auto peeked = parse_whitespace();
    if (!peeked) return std::unexpected(peek_error(msg::kEofWhileParsingValue));
    std::optional<unsigned char> opened;
    switch (*peeked) {
      case 'n':
        eat_char();
        if (auto s = parse_ident("ull"); !s) return s;
        break;
      case 't':
        eat_char();
        if (auto s = parse_ident("rue"); !s) return s;
        break;
      case 'f':
        eat_char();
        if (auto s = parse_ident("alse"); !s) return s;
        break;
      case '-':
        eat_char();
        if (auto s = ignore_integer(); !s) return s;
        break;
      case '0': case '1': case '2': case '3': case '4':
      case '5': case '6': case '7': case '8': case '9':
        if (auto s = ignore_integer(); !s) return s;
        break;
      case '"':
        eat_char();
        if (auto s = ignore_str(); !s) return s;
        break;
      case '[':
      case '{':
        // The container around the new one moves to the stack, to be taken up again when the new
        // one closes.
        if (enclosing) enclosing_stack.push_back(static_cast<char>(*enclosing));
        enclosing.reset();
        eat_char();
        opened = *peeked;
        break;
      default: return std::unexpected(peek_error(msg::kExpectedValue));
    }

    // A comma may follow a complete value but not an opening bracket. The frame is the container
    // whose next byte is examined: the one just opened, or the one holding the value just passed.
    // With neither, the outermost value was a scalar and is done.
    bool accept_comma = false;
    unsigned char frame = 0;
    if (opened) {
      frame = *opened;
    } else if (enclosing) {
      accept_comma = true;
      frame = *enclosing;
      enclosing.reset();
    } else if (!enclosing_stack.empty()) {
      accept_comma = true;
      frame = static_cast<unsigned char>(enclosing_stack.back());
      enclosing_stack.pop_back();
    } else {
      return {};
    }

    // One value may end several containers, so this loop closes them in turn. In [[1]] both
    // brackets after the 1 are consumed here, and the second finds the stack empty and returns.
    for (;;) {
      auto c = parse_whitespace();
      if (!c) {
        return std::unexpected(peek_error(frame == '[' ? msg::kEofWhileParsingList : msg::kEofWhileParsingObject));
      }
      // The next item is left to the outer loop, which demands a value. So [1,] fails here as an
      // expected value, where next_element reports a trailing comma.
      if (*c == ',' && accept_comma) {
        eat_char();
        break;
      }
      const bool closes = (*c == ']' && frame == '[') || (*c == '}' && frame == '{');
      if (!closes) {
        if (accept_comma) {
          return std::unexpected(
              peek_error(frame == '[' ? msg::kExpectedListCommaOrEnd : msg::kExpectedObjectCommaOrEnd));
        }
        // The container was just opened and is not empty, so this byte starts its first item and
        // stays unread.
        break;
      }
      eat_char();
      if (enclosing_stack.empty()) return {};
      frame = static_cast<unsigned char>(enclosing_stack.back());
      enclosing_stack.pop_back();
      // The container just closed is itself a finished item of the one around it, so a comma is
      // now allowed.
      accept_comma = true;
    }

    // In an object the key and colon are passed here, so that the outer loop always starts at a
    // value.
    if (frame == '{') {
      auto c = parse_whitespace();
      if (!c) return std::unexpected(peek_error(msg::kEofWhileParsingObject));
      if (*c != '"') return std::unexpected(peek_error(msg::kKeyMustBeAString));
      eat_char();
      if (auto s = ignore_str(); !s) return s;
      if (auto s = parse_object_colon(); !s) return s;
    }
    enclosing = frame;
  }
}

Status TextSource::ignore_integer() {
  // Checks the number's grammar without computing anything. A number such as 1e999 is therefore
  // passed over, although read_number would report it as out of range.
  const unsigned char c = next_char().value_or(0);
  if (c == '0') {
    if (is_digit(peek_or_null())) return std::unexpected(peek_error(msg::kInvalidNumber));
  } else if (c >= '1' && c <= '9') {
    while (is_digit(peek_or_null())) eat_char();
  } else {
    return std::unexpected(error(msg::kInvalidNumber));
  }
  const unsigned char next = peek_or_null();
  if (next == '.') return ignore_decimal();
  if (next == 'e' || next == 'E') return ignore_exponent();
  return {};
}

Status TextSource::ignore_decimal() {
  eat_char();
  bool any_digit = false;
  while (is_digit(peek_or_null())) {
    eat_char();
    any_digit = true;
  }
  // The point needs at least one digit behind it, as in parse_decimal.
  if (!any_digit) return std::unexpected(peek_error(msg::kInvalidNumber));
  const unsigned char next = peek_or_null();
  if (next == 'e' || next == 'E') return ignore_exponent();
  return {};
}

Status TextSource::ignore_exponent() {
  eat_char();
  const unsigned char sign = peek_or_null();
  if (sign == '+' || sign == '-') eat_char();
  if (!is_digit(next_char().value_or(0))) return std::unexpected(error(msg::kInvalidNumber));
  while (is_digit(peek_or_null())) eat_char();
  return {};
}

// Finds the closing quote without building the string. Escapes are checked for form only: neither
// the UTF-8 of the raw bytes nor the pairing of surrogates is tested, so a skipped value can pass
// where parse_str would fail.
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
    // The index stays at the control byte, so the error is placed before it, while parse_str
    // places the same error behind it.
    if (c != '\\') return std::unexpected(error(msg::kControlCharacter));
    ++index_;
    if (auto s = ignore_escape(); !s) return s;
  }
}

Status TextSource::ignore_escape() {
  auto c = next_char();
  if (!c) return std::unexpected(error(msg::kEofWhileParsingString));
  switch (*c) {
    case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': return {};
    case 'u': {
      auto unit = decode_hex_escape();
      if (!unit) return std::unexpected(std::move(unit.error()));
      return {};
    }
    default: return std::unexpected(error(msg::kInvalidEscape));
  }
}

// ---------------------------------------------------------------------------------------------
// Whole values as trees

Status TextSource::parse_content(Content& out) {
  // Recurses once per nested container, so with the limit on it is enter_container that bounds the
  // call stack. Items and entries are appended without clearing, so the caller should pass a fresh
  // Content.
  auto c = parse_whitespace();
  if (!c) return std::unexpected(peek_error(msg::kEofWhileParsingValue));
  switch (*c) {
    case 'n':
      eat_char();
      out.kind = Content::Kind::Null;
      return parse_ident("ull");
    case 't':
    case 'f':
      eat_char();
      out.kind = Content::Kind::Bool;
      out.boolean = *c == 't';
      return parse_ident(*c == 't' ? "rue" : "alse");
    case '-':
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9': {
      const bool positive = *c != '-';
      if (!positive) eat_char();
      auto n = parse_integer(positive);
      if (!n) return std::unexpected(std::move(n.error()));
      set_number(out, *n);
      return {};
    }
    case '"':
      eat_char();
      out.kind = Content::Kind::String;
      return parse_str(out.text);
    case '[': {
      if (auto s = enter_container(); !s) return s;
      eat_char();
      open(Form::Seq);
      // The items are read while the argument is evaluated, so end receives their outcome and
      // closes the container even after a failure inside.
      return end(Form::Seq, read_seq_content(out));
    }
    case '{': {
      if (auto s = enter_container(); !s) return s;
      eat_char();
      open(Form::Map);
      return end(Form::Map, read_map_content(out));
    }
    default: return std::unexpected(peek_error(msg::kExpectedValue));
  }
}

Status TextSource::read_seq_content(Content& out) {
  out.kind = Content::Kind::Seq;
  for (;;) {
    auto more = next_element();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return {};
    // The element is built in place. The reference stays valid during the nested call, because
    // that call adds to the element's own lists and not to this one.
    if (auto s = parse_content(out.items.emplace_back()); !s) return s;
  }
}

Status TextSource::read_map_content(Content& out) {
  out.kind = Content::Kind::Map;
  std::string key;
  for (;;) {
    auto more = next_key(key);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return {};
    if (auto s = begin_value(); !s) return s;
    // Entries keep the order of the text, and a repeated key gets an entry of its own; nothing is
    // merged here.
    ContentEntry& entry = out.entries.emplace_back();
    entry.key = key;
    if (auto s = parse_content(entry.value); !s) return s;
  }
}

// ---------------------------------------------------------------------------------------------
// Enums and tagged objects

Expected<std::size_t> TextSource::read_identifier(std::span<const std::string_view> names) {
  auto c = parse_whitespace();
  if (!c) return std::unexpected(peek_error(msg::kEofWhileParsingValue));
  if (*c != '"') return std::unexpected(peek_invalid_type(expecting::kVariantIdentifier));
  eat_char();
  std::string name;
  if (auto s = parse_str(name); !s) return std::unexpected(std::move(s.error()));
  for (std::size_t i = 0; i < names.size(); ++i) {
    // The result is a position in names, so the caller's order of names gives it its meaning. The
    // match is exact, including letter case.
    if (names[i] == name) return i;
  }
  // The name has been read whole, so an unknown one is reported behind its closing quote.
  return std::unexpected(fix(unknown_variant_error(name, names)));
}

Expected<EnumToken> TextSource::begin_enum() {
  auto c = parse_whitespace();
  if (!c) return std::unexpected(peek_error(msg::kEofWhileParsingValue));
  EnumToken token;
  if (*c == '"') {
    eat_char();
    if (auto s = parse_str(token.name); !s) return std::unexpected(std::move(s.error()));
    return token;
  }
  if (*c != '{') return std::unexpected(peek_error(msg::kExpectedValue));
  // {"value":null}
  if (auto s = enter_container(); !s) return std::unexpected(std::move(s.error()));
  eat_char();
  // Tells end_enum that a colon, a null and a closing brace are still to come. No comma flag is
  // pushed for this object, which is why end_enum calls leave_container directly and does not go
  // through end.
  token.object_form = true;
  auto k = parse_whitespace();
  if (!k) return std::unexpected(peek_error(msg::kEofWhileParsingValue));
  if (*k != '"') return std::unexpected(peek_invalid_type(expecting::kVariantIdentifier));
  eat_char();
  if (auto s = parse_str(token.name); !s) return std::unexpected(std::move(s.error()));
  return token;
}

Status TextSource::end_enum(const EnumToken& token) {
  // The plain string form was consumed entirely by begin_enum.
  if (!token.object_form) return {};
  if (auto s = parse_object_colon(); !s) return s;
  auto c = parse_whitespace();
  if (!c) return std::unexpected(peek_error(msg::kEofWhileParsingValue));
  if (*c != 'n') return std::unexpected(peek_invalid_type(expecting::kUnit));
  eat_char();
  if (auto s = parse_ident("ull"); !s) return s;
  leave_container();
  auto close = parse_whitespace();
  if (!close) return std::unexpected(error(msg::kEofWhileParsingObject));
  // The object may hold just the one member: after the null of {"a":null,"b":null} the comma is
  // refused here as an expected value.
  if (*close != '}') return std::unexpected(error(msg::kExpectedValue));
  eat_char();
  return {};
}

Expected<TaggedContent> TextSource::read_tagged(std::string_view tag, std::string_view expecting,
                                                std::span<const std::string_view> names) {
  auto c = parse_whitespace();
  if (!c) return std::unexpected(peek_error(msg::kEofWhileParsingValue));
  if (*c != '[' && *c != '{') {
    if (*c == '-' || is_digit(*c) || *c == '"' || *c == 'n' || *c == 't' || *c == 'f') {
      // A scalar is read whole and then refused by name.
      Content scalar;
      if (auto s = parse_content(scalar); !s) return std::unexpected(std::move(s.error()));
      return std::unexpected(fix(invalid_type(describe_unexpected(scalar), expecting)));
    }
    return std::unexpected(peek_error(msg::kExpectedValue));
  }
  if (auto s = enter_container(); !s) return std::unexpected(std::move(s.error()));
  eat_char();
  const Form form = *c == '[' ? Form::Seq : Form::Map;
  open(form);

  // Collects the members other than the tag, while index remembers which name the tag had. The
  // alternative can only be chosen once the tag is known, and in an object other members may come
  // before it.
  Content rest;
  std::optional<std::size_t> index;
  // Gathering the members in a lambda lets every early return reach the call of end below, which
  // restores depth and flags.
  auto read_members = [&]() -> Status {
    if (form == Form::Seq) {
      // The array form: the tag first, then the alternative's values.
      rest.kind = Content::Kind::Seq;
      auto more = next_element();
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) return std::unexpected(missing_field_error(tag));
      auto found = read_identifier(names);
      if (!found) return std::unexpected(std::move(found.error()));
      index = *found;
      // The tag has cleared the first-item flag, so the next element must be preceded by a comma;
      // the remaining elements form the alternative's values.
      return read_seq_content(rest);
    }
    rest.kind = Content::Kind::Map;
    std::string key;
    for (;;) {
      auto more = next_key(key);
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) break;
      if (key == tag) {
        // A second tag is refused before its value is read. The tag does not go into the entries,
        // so the alternative's reader will not meet it as an extra field.
        if (index) return std::unexpected(duplicate_field_error(tag));
        if (auto s = begin_value(); !s) return s;
        auto found = read_identifier(names);
        if (!found) return std::unexpected(std::move(found.error()));
        index = *found;
        continue;
      }
      if (auto s = begin_value(); !s) return s;
      ContentEntry& entry = rest.entries.emplace_back();
      entry.key = key;
      if (auto s = parse_content(entry.value); !s) return s;
    }
    // This error has no place of its own, so end puts it behind the closing brace.
    if (!index) return std::unexpected(missing_field_error(tag));
    return {};
  };
  if (auto s = end(form, read_members()); !s) return std::unexpected(std::move(s.error()));
  // Reading the members succeeds only after index was set, so the dereference has a value. The
  // collected members move into a tree source, from which the caller reads the chosen alternative.
  return TaggedContent{*index, std::make_unique<TreeSource>(std::move(rest), TreeFlavor::Content)};
}

}  // namespace vlm::json::detail
