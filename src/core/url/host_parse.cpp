/*
 * Turns host text into a Host and converts IP addresses from and to text. parse_host_text sends
 * bracketed text to the IPv6 parser, percent-encodes opaque hosts, and otherwise decodes the text,
 * converts it to ASCII, rejects forbidden characters and only then decides between IPv4 and a
 * domain. That order matters, because an address may appear only after decoding. The literal
 * parsers go through inet_pton instead and share none of the URL shorthand. Failure is an empty
 * optional without a reason.
 */
#include "core/url/host_parse.hpp"

#include <arpa/inet.h>
#include <idn2.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "core/util/ascii_text.hpp"
#include "core/util/text_codec.hpp"

namespace vlm::url::detail {
namespace {

constexpr std::size_t kMaxIpv4Parts = 4;
// 2^32, the first value that no longer fits an IPv4 address.
constexpr std::uint64_t kIpv4Overflow = 0x100000000ull;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_forbidden_host_char(unsigned char c) {
  // The length is given because the set begins with a NUL, where a plain literal would end.
  constexpr std::string_view kForbidden{"\0\t\n\r #/:<>?@[\\]^|", 17};
  return kForbidden.find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_forbidden_domain_char(unsigned char c) { return is_forbidden_host_char(c) || c <= 0x1F || c == '%' || c == 0x7F; }

// One part of a URL-style IPv4 address: decimal, "0x" hexadecimal or "0" octal.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    part.remove_prefix(2);
    radix = 16;
  } else if (part.size() >= 2 && part[0] == '0') {
    part.remove_prefix(1);
    radix = 8;
  }
  // A bare "0x" counts as zero. A lone "0" has no prefix removed and is read as decimal.
  if (part.empty()) return 0;
  std::uint64_t value = 0;
  for (char ch : part) {
    const int digit = hex_value(ch);
    // hex_value accepts letters for every radix, so this comparison does the real check: "08" is
    // octal and fails because 8 >= 8.
    if (digit < 0 || digit >= radix) return std::nullopt;
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
    // Clamping bounds the next step by 2^32 * 16 + 15, so 64 bits cannot wrap to a small value
    // however many digits follow.
    if (value >= kIpv4Overflow) value = kIpv4Overflow;  // too large either way; stays too large
  }
  return value;
}

// Yields at least one part, even for empty text, so callers may use back(). "a." gives "a" and an
// empty part.
std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto dot = text.find('.');
    parts.push_back(text.substr(0, dot));
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return parts;
}

bool ends_in_a_number(std::string_view host) {
  auto parts = split_dots(host);
  // One trailing dot is ignored, so "1.2.3.4." still ends in a number; empty text does not.
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const auto last = parts.back();
  // Digits alone are enough even if they do not parse. A host ending in "08" is thus sent to the
  // IPv4 parser and rejected there, not accepted as a domain.
  if (!last.empty() && std::ranges::all_of(last, is_digit)) return true;
  return parse_ipv4_number(last).has_value();
}

std::optional<std::uint32_t> parse_url_ipv4(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > kMaxIpv4Parts) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  // The last number fills all bytes the earlier ones leave. "127.1" has two numbers, so the last
  // may use 3 bytes and must be below 2^24; the result is (127 << 24) + 1, that is 127.0.0.1.
  const auto last_bytes = kMaxIpv4Parts - (numbers.size() - 1);
  if (numbers.back() >= (std::uint64_t{1} << (8 * last_bytes))) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(address);
}

// The standard's IPv6 parser (compression, embedded dotted IPv4 at the end).
std::optional<std::array<std::uint16_t, 8>> parse_url_ipv6(std::string_view in) {
  std::array<std::uint16_t, 8> pieces{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  // Reads past the end give -1. The cast to unsigned char keeps bytes from 0x80 up from being
  // negative and mistaken for it.
  auto at = [&](std::size_t i) -> int { return i < in.size() ? static_cast<unsigned char>(in[i]) : -1; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    // `compress` is the index just after the zero piece that "::" stands for; the pieces from
    // there on are moved to the end later.
    compress = ++piece;
  }
  while (at(p) != -1) {
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      if (compress) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    std::uint32_t value = 0;
    int length = 0;
    // Stops after four digits; a fifth is then neither ":" nor the end and fails the parse.
    while (length < 4 && at(p) != -1 && hex_value(static_cast<char>(at(p))) >= 0) {
      value = value * 16 + static_cast<std::uint32_t>(hex_value(static_cast<char>(at(p))));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      // The digits before the dot were read as hexadecimal, so go back and read them again as
      // decimal.
      p -= static_cast<std::size_t>(length);
      // The dotted part fills two pieces, so it can start at piece 6 at the latest.
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(p) != -1) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (at(p) == -1 || !is_digit(static_cast<char>(at(p)))) return std::nullopt;
        while (at(p) != -1 && is_digit(static_cast<char>(at(p)))) {
          const int number = at(p) - '0';
          if (ipv4_piece == -1) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            // A further digit after a leading zero is refused: "0" is valid, "01" is not.
            return std::nullopt;
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        // Two octets share a piece: 192 then 168 gives 192 * 256 + 168 = 0xC0A8.
        pieces[piece] = static_cast<std::uint16_t>(pieces[piece] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      // The inner loop ran to the end of the text, so nothing can follow the dotted part.
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A single trailing colon, as in "1:", is an error; in "1::" the second colon is handled by
      // the next round.
      if (at(p) == -1) return std::nullopt;
    } else if (at(p) != -1) {
      return std::nullopt;
    }
    pieces[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress) {
    // Moves the pieces after "::" to the end. For "::1", compress is 1 and piece is 2, so one swap
    // exchanges pieces 1 and 7 and leaves seven zeros before the 1.
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(pieces[piece], pieces[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return pieces;
}

// Domain to ASCII: pure-ASCII names are lower-cased; others go through IDNA (UTS #46,
// non-transitional) in libidn2.
std::optional<std::string> domain_to_ascii(const std::string& domain) {
  const bool ascii = std::ranges::none_of(domain, [](char ch) { return static_cast<unsigned char>(ch) >= 0x80; });
  std::string out;
  if (ascii) {
    out = util::ascii_lowercase(domain);
  } else {
    char* converted = nullptr;
    const int rc = idn2_to_ascii_8z(domain.c_str(), &converted, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
    // Takes ownership before the result is checked, so the early return frees the buffer too.
    std::unique_ptr<char, decltype(&idn2_free)> owned(converted, &idn2_free);
    if (rc != IDN2_OK || converted == nullptr) return std::nullopt;
    out = util::ascii_lowercase(converted);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace

std::optional<Host> parse_host_text(std::string_view input, bool opaque) {
  if (input.starts_with('[')) {
    if (!input.ends_with(']') || input.size() < 2) return std::nullopt;
    auto pieces = parse_url_ipv6(input.substr(1, input.size() - 2));
    if (!pieces) return std::nullopt;
    Host host;
    host.kind = HostKind::Ipv6;
    host.ipv6 = *pieces;
    return host;
  }
  if (opaque) {
    Host host;
    host.kind = input.empty() ? HostKind::Empty : HostKind::Opaque;
    for (char ch : input) {
      const auto b = static_cast<unsigned char>(ch);
      if (is_forbidden_host_char(b)) return std::nullopt;
      if (b < 0x20 || b > 0x7E) {
        constexpr std::string_view kHex = "0123456789ABCDEF";
        // "%" is not forbidden in an opaque host, so existing escapes stay as they are; a byte
        // 0xE9 becomes "%E9".
        host.name += '%';
        host.name += kHex[b >> 4];
        host.name += kHex[b & 0xF];
      } else {
        host.name += ch;
      }
    }
    return host;
  }
  // Decoded first so that escaped letters take part in the conversion: "ex%41mple" becomes
  // "exAmple", then "example".
  const std::string domain = util::percent_decode(input);
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return std::nullopt;
  // Runs on the converted name, so a character that arrived as an escape is caught as well. A "%"
  // still present here is a literal one.
  if (std::ranges::any_of(*ascii, [](char ch) { return is_forbidden_domain_char(static_cast<unsigned char>(ch)); })) {
    return std::nullopt;
  }
  // From here on a bad address fails the whole host; there is no falling back to a domain.
  if (ends_in_a_number(*ascii)) {
    auto address = parse_url_ipv4(*ascii);
    if (!address) return std::nullopt;
    Host host;
    host.kind = HostKind::Ipv4;
    host.ipv4 = *address;
    return host;
  }
  Host host;
  host.kind = HostKind::Domain;
  host.name = std::move(*ascii);
  return host;
}

std::optional<std::uint32_t> parse_ipv4_literal(std::string_view text) {
  // inet_pton needs a terminated string, which a view does not promise.
  const std::string copy(text);
  in_addr addr{};
  if (inet_pton(AF_INET, copy.c_str(), &addr) != 1) return std::nullopt;
  return ntohl(addr.s_addr);
}

std::optional<std::array<std::uint16_t, 8>> parse_ipv6_literal(std::string_view text) {
  const std::string copy(text);
  in6_addr addr{};
  if (inet_pton(AF_INET6, copy.c_str(), &addr) != 1) return std::nullopt;
  std::array<std::uint16_t, 8> pieces{};
  for (std::size_t i = 0; i < 8; ++i) {
    // The bytes are in network order, high byte first: 0x20 and 0x01 give 0x2001.
    pieces[i] = static_cast<std::uint16_t>((addr.s6_addr[2 * i] << 8) | addr.s6_addr[2 * i + 1]);
  }
  return pieces;
}

std::string serialize_ipv4(std::uint32_t address) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (!out.empty()) out.push_back('.');
    out += std::to_string((address >> shift) & 0xFF);
  }
  return out;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& pieces) {
  // The first longest run of two or more zero pieces is compressed.
  std::optional<std::size_t> compress;
  std::size_t best = 1;
  for (std::size_t i = 0; i < 8;) {
    if (pieces[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = j;
  }
  std::string out;
  bool ignore0 = false;
  constexpr std::string_view kHex = "0123456789abcdef";
  for (std::size_t i = 0; i < 8; ++i) {
    if (ignore0 && pieces[i] == 0) continue;
    ignore0 = false;
    if (compress && *compress == i) {
      // The group before a run has already written its colon, so one more completes "::"; at the
      // start both are needed. 1, six zeros, 1 gives "1:" + ":" + "1".
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    std::string hex;
    std::uint16_t v = pieces[i];
    // The body runs at least once, so a zero group outside the compressed run is written as "0".
    do {
      hex.insert(hex.begin(), kHex[v & 0xF]);
      v = static_cast<std::uint16_t>(v >> 4);
    } while (v != 0);
    out += hex;
    if (i != 7) out.push_back(':');
  }
  return out;
}

}  // namespace vlm::url::detail
