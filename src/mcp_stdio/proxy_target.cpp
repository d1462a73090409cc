/*
 * Screens an endpoint and token with its own URL parser and returns an address rebuilt from the
 * parsed parts. The text is cleaned, then cut from left to right into scheme, authority and path,
 * and the host is reduced to a number or a lower-cased name. Text the parser cannot read gives the
 * malformed-endpoint message; a URL that parses but breaks a rule gives the refusal message. No
 * name is ever looked up, so localhost is refused.
 */
#include "mcp_stdio/proxy_target.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <vector>

#include "util/text_codec.hpp"

namespace vlm::mcp_stdio {
namespace {

constexpr std::string_view kNotAUrl = "Invalid desktop MCP endpoint";
constexpr std::string_view kRefused = "Proxy requires numeric loopback HTTP /mcp and a 256-bit token";
constexpr std::uint32_t kMaxPort = 65535;
constexpr std::uint32_t kHttpDefaultPort = 80;
constexpr std::uint32_t kLoopbackFirstOctet = 127;
constexpr std::size_t kMaxIpv4Parts = 4;

// The parts of a URL with a special scheme, as the URL standard parses them. Only what the
// endpoint rules look at is kept.
struct ParsedUrl {
  std::string scheme;
  bool has_credentials = false;
  std::string host;  // serialised: IPv4 dotted, IPv6 in brackets, or the lower-cased domain
  std::optional<std::uint32_t> ipv4;
  bool is_ipv6_loopback = false;
  // Empty when the port is absent, blank after its colon, or 80 with http; the endpoint check
  // refuses all three.
  std::optional<std::uint32_t> port;
  std::string path;
  bool has_query = false;
  bool has_fragment = false;
};

// The cast matters where char is signed: bytes from 0x80 up would be negative and count as spaces.
bool is_c0_or_space(char c) { return static_cast<unsigned char>(c) <= 0x20; }

std::string strip_input(std::string_view input) {
  while (!input.empty() && is_c0_or_space(input.front())) input.remove_prefix(1);
  while (!input.empty() && is_c0_or_space(input.back())) input.remove_suffix(1);
  // Tabs and line breaks go from the middle too, so the later steps never meet them.
  std::string out;
  for (char c : input) {
    if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
  }
  return out;
}

// One part of an IPv4 address: decimal, octal with a leading 0, or hexadecimal with 0x.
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
  // Only a bare "0x" gets here, and it counts as zero; a lone "0" takes the decimal route.
  if (part.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : part) {
    int digit = util::hex_digit_value(c);
    if (digit < 0 || digit >= radix) return std::nullopt;
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
    // Stopping here keeps the 64-bit value from wrapping. The returned 2^32 fails both the 255
    // test and the largest limit for a last part in parse_ipv4.
    if (value > 0xFFFFFFFFull) return 0x100000000ull;  // too large either way
  }
  return value;
}

// The result has at least one part, even for empty text, so callers may use back() unchecked.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t at = text.find(sep, start);
    parts.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return parts;
}

// Whether the host's last label is a number, which makes the host an IPv4 address.
bool ends_in_number(std::string_view host) {
  auto parts = split(host, '.');
  // One trailing dot is ignored, so "127.0.0.1." still counts as numeric.
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return true;
  return parse_ipv4_number(last).has_value();
}

// The URL standard's IPv4 parser; nullopt is a validation failure.
std::optional<std::uint32_t> parse_ipv4(std::string_view host) {
  auto parts = split(host, '.');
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
  // The last part fills all the bytes the earlier ones leave: below 256 with four parts, below
  // 2^24 with two, below 2^32 with one.
  const std::uint64_t limit = 1ull << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t address = numbers.back();
  // For "127.1" this adds 127 << 24 to 1, which gives 127.0.0.1.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(address);
}

bool is_forbidden_domain_char(unsigned char c) {
  static constexpr std::string_view kForbidden = " #/:<>?@[\\]^|%";
  return c <= 0x1F || c == 0x7F || kForbidden.find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
bool is_double_dot(std::string_view s) {
  if (s.size() == 2) return s == "..";
  std::string lower(s);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower == ".%2e" || lower == "%2e." || lower == "%2e%2e";
}

// Resolves dot segments so that the caller can compare the path exactly: "/a/../mcp" becomes
// "/mcp". Other percent escapes stay as written, and "/mcp/" keeps its last slash, so it differs
// from "/mcp".
std::string normalise_path(std::string_view raw) {
  std::string unified(raw);
  std::replace(unified.begin(), unified.end(), '\\', '/');
  std::vector<std::string> segments;
  auto parts = split(unified, '/');
  // The path begins after the authority with a "/" (or is empty); the first part is empty then.
  for (std::size_t i = 1; i < parts.size(); ++i) {
    std::string_view seg = parts[i];
    const bool last = i + 1 == parts.size();
    if (is_double_dot(seg)) {
      // A ".." at the root has nothing to remove and is ignored.
      if (!segments.empty()) segments.pop_back();
      // A dot segment at the end leaves an empty segment, which keeps the trailing slash:
      // "/a/b/.." becomes "/a/".
      if (last) segments.emplace_back();
    } else if (is_single_dot(seg)) {
      if (last) segments.emplace_back();
    } else {
      segments.emplace_back(seg);
    }
  }
  std::string out;
  for (const auto& s : segments) out += "/" + s;
  return out.empty() ? "/" : out;
}

std::optional<ParsedUrl> parse_special_url(std::string_view input_text) {
  const std::string input = strip_input(input_text);
  std::string_view rest = input;
  // Scheme: an ASCII letter, then letters, digits, "+", "-" or ".", then ":".
  std::size_t colon = rest.find(':');
  // The npos test comes first, so rest[0] is not read when the text is empty.
  if (colon == std::string_view::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(rest[0])))
    return std::nullopt;
  ParsedUrl url;
  for (char c : rest.substr(0, colon)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
    url.scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  rest.remove_prefix(colon + 1);
  static constexpr std::array<std::string_view, 6> kSpecial = {"http", "https", "ws", "wss", "ftp", "file"};
  if (std::find(kSpecial.begin(), kSpecial.end(), url.scheme) == kSpecial.end() || url.scheme == "file") {
    // Not a special URL: it parses, but can never be the endpoint. Keep only the scheme.
    return url;
  }
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  // The slashes before the host are gone by now, so the first one found ends the authority.
  std::size_t authority_end = rest.find_first_of("/\\?#");
  std::string_view authority = rest.substr(0, authority_end);
  rest = authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);

  // The last "@" separates the user info, so an earlier one belongs to it and cannot pass for the
  // start of the host.
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    url.has_credentials = !userinfo.empty() && userinfo != ":";
    authority.remove_prefix(at + 1);
  }
  std::string_view host_text;
  std::string_view port_text;
  bool has_port_separator = false;
  // An IPv6 address contains colons itself, so its closing bracket has to be found before a port
  // is looked for.
  if (!authority.empty() && authority.front() == '[') {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host_text = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      has_port_separator = true;
      port_text = after.substr(1);
    }
  } else {
    std::size_t sep = authority.find(':');
    host_text = authority.substr(0, sep);
    if (sep != std::string_view::npos) {
      has_port_separator = true;
      port_text = authority.substr(sep + 1);
    }
  }
  if (host_text.empty()) return std::nullopt;
  if (has_port_separator && !port_text.empty()) {
    std::uint64_t port = 0;
    for (char c : port_text) {
      if (c < '0' || c > '9') return std::nullopt;
      port = port * 10 + static_cast<std::uint64_t>(c - '0');
      // Checked at each digit, so a long run of digits cannot overflow.
      if (port > kMaxPort) return std::nullopt;
    }
    if (!(url.scheme == "http" && port == kHttpDefaultPort)) url.port = static_cast<std::uint32_t>(port);
  }

  if (host_text.front() == '[') {
    // The brackets are both present here, so the length cannot underflow; "[]" gives an empty
    // string, which inet_pton rejects. The copy supplies the terminating null it needs.
    std::string inner(host_text.substr(1, host_text.size() - 2));
    in6_addr addr{};
    if (inet_pton(AF_INET6, inner.c_str(), &addr) != 1) return std::nullopt;
    url.is_ipv6_loopback = IN6_IS_ADDR_LOOPBACK(&addr);
    url.host = "[" + inner + "]";
    // Longer spellings such as 0:0:0:0:0:0:0:1 end up in this one form.
    if (url.is_ipv6_loopback) url.host = "[::1]";
  } else {
    std::string domain = util::percent_decode(host_text);
    for (char& c : domain) {
      if (is_forbidden_domain_char(static_cast<unsigned char>(c))) return std::nullopt;
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    if (domain.empty()) return std::nullopt;
    if (ends_in_number(domain)) {
      url.ipv4 = parse_ipv4(domain);
      if (!url.ipv4) return std::nullopt;
      const std::uint32_t a = *url.ipv4;
      url.host = std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xFF) + "." +
                 std::to_string((a >> 8) & 0xFF) + "." + std::to_string(a & 0xFF);
    } else {
      url.host = domain;
    }
  }

  std::size_t path_end = rest.find_first_of("?#");
  url.path = normalise_path(rest.substr(0, path_end));
  if (path_end != std::string_view::npos) {
    rest.remove_prefix(path_end);
    // Whichever mark comes first decides: a "?" after "#" is part of the fragment, while a "#"
    // after "?" starts one. A bare mark with nothing behind it counts too.
    if (rest.front() == '?') {
      url.has_query = true;
      std::size_t hash = rest.find('#');
      url.has_fragment = hash != std::string_view::npos;
    } else {
      url.has_fragment = true;
    }
  }
  return url;
}

bool is_hex_token(std::string_view token) {
  return token.size() == kProxyTokenLength &&
         std::all_of(token.begin(), token.end(), [](char c) { return util::hex_digit_value(c) >= 0; });
}

}  // namespace

Result<ProxyTarget> check_proxy_target(std::string_view endpoint, std::string_view token) {
  auto url = parse_special_url(endpoint);
  if (!url) return fail(AppError::invalid(std::string(kNotAUrl)));
  const bool loopback_host = (url->ipv4 && (*url->ipv4 >> 24) == kLoopbackFirstOctet) || url->is_ipv6_loopback;
  const bool acceptable = url->scheme == "http" && loopback_host && url->port.has_value() && !url->has_credentials &&
                          !url->has_query && !url->has_fragment && url->path == "/mcp" && is_hex_token(token);
  if (!acceptable) return fail(AppError::invalid(std::string(kRefused)));
  return ProxyTarget{"http://" + url->host + ":" + std::to_string(*url->port) + "/mcp", std::string(token)};
}

}  // namespace vlm::mcp_stdio
