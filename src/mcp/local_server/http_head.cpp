/*
 * Turns the raw bytes of an HTTP/1.x request into a checked head and a decoded body, without doing
 * any I/O itself. The connection feeds its growing buffer to the scanner until that reports a
 * complete head, then hands exactly that many bytes to the parser. The parsed headers decide the
 * body framing, and a chunked body goes through the decoder as it arrives. Scanner and decoder
 * keep their position between calls, so each instance serves one head or one body; the other
 * functions depend only on their arguments.
 */
#include "mcp/local_server/http_head.hpp"

#include <algorithm>

#include "core/util/ascii_text.hpp"

namespace vlm::local_mcp {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_token_char(char c) {
  if (util::is_ascii_alnum(c)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view text) { return !text.empty() && std::ranges::all_of(text, is_token_char); }

bool is_space(char c) { return c == ' ' || c == '\t'; }

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

// method SP target SP HTTP/<digit>.<digit>, with single spaces.
bool parse_request_line(std::string_view line, HttpHead& head) {
  // For "GET /mcp HTTP/1.1" the spaces are at 3 and 8, so the target is the four characters from
  // 4. A doubled space gives an empty target, and an extra space later lands in the version and
  // breaks its fixed length of 8; both are refused.
  const auto first_space = line.find(' ');
  if (first_space == std::string_view::npos) return false;
  const auto second_space = line.find(' ', first_space + 1);
  if (second_space == std::string_view::npos) return false;
  const std::string_view method = line.substr(0, first_space);
  const std::string_view target = line.substr(first_space + 1, second_space - first_space - 1);
  const std::string_view version = line.substr(second_space + 1);
  if (!is_token(method) || target.empty()) return false;
  // Bytes from 0x80 up fail whether char is signed (they are negative) or unsigned (they are past
  // 0x7f).
  if (!std::ranges::all_of(target, [](char c) { return c > 0x20 && c < 0x7f; })) return false;
  if (version.size() != 8 || !version.starts_with("HTTP/") || !is_digit(version[5]) || version[6] != '.' ||
      !is_digit(version[7])) {
    return false;
  }
  head.method = method;
  head.target = target;
  head.version_major = version[5] - '0';
  head.version_minor = version[7] - '0';
  return true;
}

// name ":" value, the value without surrounding blanks; a line that continues the one before
// (it begins with a blank) is refused, as is any control character in the value.
bool parse_header_line(std::string_view line, HttpHead& head) {
  const auto colon = line.find(':');
  // A blank before the colon, as in "Host : x", is refused here because a blank is not a token
  // character.
  if (colon == std::string_view::npos || !is_token(line.substr(0, colon))) return false;
  const std::string_view value = trimmed(line.substr(colon + 1));
  const bool clean = std::ranges::all_of(value, [](char c) {
    // Unsigned, so that bytes from 0x80 up compare as large values and are accepted rather than
    // taken for negative control characters.
    const auto byte = static_cast<unsigned char>(c);
    return c == '\t' || (byte >= 0x20 && byte != 0x7f);
  });
  if (!clean) return false;
  head.headers.emplace_back(line.substr(0, colon), value);
  return true;
}

// Decimal digits only; saturates, since a length this large is over every limit anyway.
std::optional<std::uint64_t> decimal(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : digits) {
    if (!is_digit(c)) return std::nullopt;
    // Tested before multiplying, so the sum cannot wrap. Once at UINT64_MAX the value stays there,
    // since that is above the threshold too; later characters are still checked to be digits.
    value = value > (UINT64_MAX - 9) / 10 ? UINT64_MAX : value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

}  // namespace

// The views point into this head's own strings, so they are valid only while the head lives and
// its headers are unchanged.
std::vector<std::string_view> HttpHead::values(std::string_view name) const {
  std::vector<std::string_view> found;
  for (const auto& [header, value] : headers) {
    if (util::equal_ignoring_ascii_case(header, name)) found.emplace_back(value);
  }
  return found;
}

std::optional<std::string_view> HttpHead::first(std::string_view name) const {
  for (const auto& [header, value] : headers) {
    if (util::equal_ignoring_ascii_case(header, name)) return std::string_view(value);
  }
  return std::nullopt;
}

bool HttpHead::lists(std::string_view name, std::string_view token) const {
  for (std::string_view value : values(name)) {
    while (!value.empty()) {
      const auto comma = value.find(',');
      // With "keep-alive, close" the first pass compares "keep-alive", the next " close" after
      // trimming. Without a comma, substr takes the whole remainder. Whole elements are compared,
      // so "closed" does not match "close".
      if (util::equal_ignoring_ascii_case(trimmed(value.substr(0, comma)), token)) return true;
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
  return false;
}

HeadScanner::State HeadScanner::scan(std::string_view data) {
  for (std::size_t i = scanned_; i < data.size(); ++i) {
    if (data[i] != '\n') continue;
    std::size_t end = i;
    // The bound keeps the look back inside the current line, so an empty line does not read the
    // byte before its own start.
    if (end > line_start_ && data[end - 1] == '\r') --end;
    const std::size_t line = end - line_start_;
    line_start_ = i + 1;
    scanned_ = i + 1;
    if (in_request_line_) {
      if (line > kMaxRequestLineBytes) return State::TooLarge;
      // Empty lines before the request line are skipped.
      if (line > 0) in_request_line_ = false;
    } else if (line == 0) {
      length_ = i + 1;
      // Measured on the head alone, not on data.size(), because body bytes or a next request may
      // already follow it in the buffer.
      return length_ > kMaxHeadBytes ? State::TooLarge : State::Complete;
    } else if (line > kMaxHeaderLineBytes || ++fields_ > kMaxHeaderFields) {
      return State::TooLarge;
    }
  }
  scanned_ = data.size();
  // The line still arriving may be one byte over its bound: the carriage return before its end.
  const std::size_t arriving = data.size() - line_start_;
  // A line of 8192 bytes may show 8193 while its line feed is outstanding; 8194 can no longer fit.
  if (arriving > (in_request_line_ ? kMaxRequestLineBytes : kMaxHeaderLineBytes) + 1) return State::TooLarge;
  return data.size() > kMaxHeadBytes ? State::TooLarge : State::Incomplete;
}

std::optional<HttpHead> parse_http_head(std::string_view text) {
  HttpHead head;
  bool request_line = true;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto end = text.find('\n', at);
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (request_line) {
      // Only blank lines ahead of the request line get here; after it, a blank line ends the head.
      if (line.empty()) continue;
      if (!parse_request_line(line, head)) return std::nullopt;
      request_line = false;
    } else if (line.empty()) {
      // The blank line must be the last thing in the text, so the caller has to cut the text at
      // the scanner's length.
      if (at != text.size()) return std::nullopt;
      return head;
    } else if (head.headers.size() == kMaxHeaderFields || is_space(line.front()) || !parse_header_line(line, head)) {
      return std::nullopt;
    }
  }
  // Reached when the text runs out before a blank line ended the head, empty text included.
  return std::nullopt;
}

BodyFraming body_framing(const HttpHead& head) {
  const auto encodings = head.values("Transfer-Encoding");
  const auto lengths = head.values("Content-Length");
  if (!encodings.empty()) {
    if (!lengths.empty() || encodings.size() != 1 || !util::equal_ignoring_ascii_case(encodings.front(), "chunked")) {
      return {BodyFraming::Kind::Unreadable};
    }
    return {BodyFraming::Kind::Chunked};
  }
  if (lengths.empty()) return {};
  std::optional<std::uint64_t> length;
  for (const std::string_view text : lengths) {
    const auto value = decimal(text);
    // Repeated lengths are accepted when they agree: "5" and "5" give 5, while "5" and "6" are
    // unreadable. A single header "5, 5" fails as well, since the comma is not a digit.
    if (!value || (length && *length != *value)) return {BodyFraming::Kind::Unreadable};
    length = value;
  }
  // A length of zero counts as no body, so a request refused by the head checks can still keep its
  // connection.
  if (*length == 0) return {};
  return {BodyFraming::Kind::Length, *length};
}

std::optional<std::uint64_t> parse_chunk_size(std::string_view line) {
  std::size_t digits = 0;
  std::uint64_t size = 0;
  for (; digits < line.size(); ++digits) {
    const char c = util::ascii_lower(line[digits]);
    int value = -1;
    if (is_digit(c)) value = c - '0';
    if (c >= 'a' && c <= 'f') value = c - 'a' + 10;
    if (value < 0) break;
    // "1F4" goes 1, 31, 500. A size too large to shift sticks at UINT64_MAX, which then fails the
    // decoder's limit instead of wrapping to a small number.
    size = size > (UINT64_MAX >> 4) ? UINT64_MAX : (size << 4) | static_cast<std::uint64_t>(value);
  }
  if (digits == 0) return std::nullopt;
  const std::string_view rest = line.substr(digits);
  const auto extension = rest.find_first_not_of(" \t");
  // After the digits only blanks or an extension may follow: "1a ;x" reads as 26, "1a 2" is
  // refused.
  if (extension != std::string_view::npos && rest[extension] != ';') return std::nullopt;
  return size;
}

// "4 abcd 0" with its line ends runs SizeLine, Data, DataEnd, SizeLine, Trailer, Done. The limit
// is checked against body.size(), so pass the same string on every call, holding only this body's
// data.
ChunkedBodyDecoder::State ChunkedBodyDecoder::decode(std::string_view input, std::size_t& taken, std::string& body) {
  taken = 0;
  const auto refuse = [this] {
    // Failure is kept, so a later call cannot resume in the middle of a broken body.
    part_ = Part::Failed;
    return State::Unreadable;
  };
  for (;;) {
    const std::string_view rest = input.substr(taken);
    switch (part_) {
      case Part::Done: return State::Complete;
      case Part::Failed: return State::Unreadable;
      case Part::Data: {
        if (data_left_ == 0) {
          part_ = Part::DataEnd;
          continue;
        }
        if (rest.empty()) return State::Incomplete;
        // The minimum is taken in 64 bits before narrowing; it is at most rest.size(), so the cast
        // loses nothing.
        const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(data_left_, rest.size()));
        body.append(rest.substr(0, piece));
        taken += piece;
        data_left_ -= piece;
        continue;
      }
      case Part::SizeLine:
      case Part::DataEnd:
      case Part::Trailer: break;
    }
    // The line that ends the data is empty; a carriage return before a line's end is not its own.
    const std::size_t limit = part_ == Part::SizeLine  ? kMaxChunkLineBytes
                              : part_ == Part::DataEnd ? 0
                                                       : kMaxHeaderLineBytes;
    const auto end = rest.find('\n');
    // The unfinished line is not counted in taken, so the caller must keep those bytes and present
    // them again with more behind them.
    if (end == std::string_view::npos) return rest.size() > limit + 1 ? refuse() : State::Incomplete;
    if (end > limit + 1) return refuse();
    std::string_view line = rest.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    taken += end + 1;
    if (part_ == Part::SizeLine) {
      const auto size = parse_chunk_size(line);
      // The size is judged before any of the chunk's data is appended. Checking body.size() first
      // keeps the subtraction from wrapping: with a limit of 10 and 6 bytes held, a chunk of 4
      // passes and one of 5 is refused.
      if (!size || body.size() > max_body_ || *size > max_body_ - body.size()) return refuse();
      data_left_ = *size;
      part_ = *size == 0 ? Part::Trailer : Part::Data;
    } else if (part_ == Part::DataEnd) {
      if (!line.empty()) return refuse();
      part_ = Part::SizeLine;
    } else if (line.empty()) {
      part_ = Part::Done;
    } else {
      // Sums the trailer over calls, without line ends, so many short lines cannot go on forever.
      trailer_ += line.size();
      if (trailer_ > kMaxTrailerBytes) return refuse();
    }
  }
}

}  // namespace vlm::local_mcp
