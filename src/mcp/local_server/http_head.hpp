// The head of an HTTP/1.x request as the local MCP endpoint reads it from a peer that may be
// hostile: the scanner finds where a head ends while it arrives and refuses one that outgrows its
// bounds before more of it is read; the parser accepts only well-formed heads, with CRLF or bare
// LF line ends. How the body that follows a head is delimited is read from it here too. Pure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vlm::local_mcp {

// The request line, one header line, and the whole head with its blank line.
inline constexpr std::size_t kMaxRequestLineBytes = 8'192;
inline constexpr std::size_t kMaxHeaderLineBytes = 8'192;
inline constexpr std::size_t kMaxHeadBytes = 16'384;
// Header fields of one head, as common servers allow: each field costs the list far more than
// its few bytes on the wire.
inline constexpr std::size_t kMaxHeaderFields = 100;
// A chunk's size line with its extensions, and the trailer after the last chunk.
inline constexpr std::size_t kMaxChunkLineBytes = 1'024;
inline constexpr std::size_t kMaxTrailerBytes = kMaxHeadBytes;

struct HttpHead {
  std::string method;
  // As sent ("/mcp", "/mcp?x=1", "*").
  std::string target;
  int version_major = 1;
  int version_minor = 1;
  // In the order sent, names as sent.
  std::vector<std::pair<std::string, std::string>> headers;

  // Every value of the header `name` (in any letter case), in order.
  std::vector<std::string_view> values(std::string_view name) const;
  // The first value of the header `name`, if it was sent.
  std::optional<std::string_view> first(std::string_view name) const;
  // Whether a comma-separated header (Connection, Expect) names `token`, in any letter case.
  bool lists(std::string_view name, std::string_view token) const;
};

// Follows the bytes of one head as they arrive.
class HeadScanner {
 public:
  enum class State { Incomplete, Complete, TooLarge };

  // `data` holds every byte read so far, from the head's first; only what was added since the
  // last call is looked at. TooLarge as soon as a line or the head is over its bound, or the
  // head has more than kMaxHeaderFields fields, even before its end has arrived.
  State scan(std::string_view data);
  // The head's length including its blank line, once Complete.
  std::size_t length() const { return length_; }

 private:
  std::size_t scanned_ = 0;
  std::size_t line_start_ = 0;
  bool in_request_line_ = true;
  std::size_t fields_ = 0;
  std::size_t length_ = 0;
};

// The head whose text (as the scanner found it complete) is well formed: empty lines before the
// request line are skipped; the method a token, the target visible ASCII, the version
// "HTTP/<digit>.<digit>"; every header "name: value" with a token as name and no control
// characters in the value, at most kMaxHeaderFields of them; a folded line is refused. None
// otherwise.
std::optional<HttpHead> parse_http_head(std::string_view text);

// How a request's body is delimited: not at all, by a length, in chunks, or in a way that is not
// read (a transfer coding other than chunked on its own, chunked with a length besides, where two
// readers could disagree about where the body ends; a length that is not one decimal number).
struct BodyFraming {
  enum class Kind { None, Length, Chunked, Unreadable };
  Kind kind = Kind::None;
  // For Length; a length past what 64 bits hold reads as the largest they do.
  std::uint64_t length = 0;
};

BodyFraming body_framing(const HttpHead& head);

// The size that begins a chunk's size line (hexadecimal digits, extensions after ';' ignored);
// none when the line does not begin with one.
std::optional<std::uint64_t> parse_chunk_size(std::string_view line);

// Reads a chunked body as its bytes arrive: the chunks' data in order; their size lines (within
// kMaxChunkLineBytes, extensions ignored) and the trailer (each line within kMaxHeaderLineBytes,
// kMaxTrailerBytes in all) read and dropped. A chunk that would take the body past its limit,
// or anything that is not the chunked form, makes the body unreadable.
class ChunkedBodyDecoder {
 public:
  enum class State { Incomplete, Complete, Unreadable };

  explicit ChunkedBodyDecoder(std::size_t max_body) : max_body_(max_body) {}

  // Takes what it can from the front of `input`, the bytes that arrived and were not taken yet,
  // and appends the chunks' data to `body`; `taken` is how many bytes it took. A line still
  // arriving is left untaken, to come again with the rest. After Complete, what was not taken
  // belongs to whatever follows the body.
  State decode(std::string_view input, std::size_t& taken, std::string& body);

 private:
  enum class Part { SizeLine, Data, DataEnd, Trailer, Done, Failed };

  std::size_t max_body_;
  Part part_ = Part::SizeLine;
  std::uint64_t data_left_ = 0;
  std::size_t trailer_ = 0;
};

}  // namespace vlm::local_mcp
