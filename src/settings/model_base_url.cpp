/*
 * Accepts a text only when it parses as an http or https URL with a valid host and port and has no
 * credentials, query or fragment. The cleaned text is cut from left to right into scheme,
 * authority and tail, and the authority into host and port. A host that is not a bracketed IPv6
 * address is decoded and converted to ASCII before its characters and a possible IPv4 form are
 * judged. The caller gets success or one of two errors, not the cleaned text, so its own copy
 * still holds any spaces or line breaks that were ignored here.
 */
#include "settings/model_base_url.hpp"

#include <arpa/inet.h>
#include <idn2.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vlm::settings {
namespace {

// The URL-parsing rules below follow the WHATWG URL standard for the schemes with an authority
// ("special" schemes); other schemes are refused before their finer rules would matter.
constexpr std::array<std::string_view, 5> kAuthoritySchemes{"http", "https", "ws", "wss", "ftp"};
constexpr std::uint32_t kMaxPort = 65535;
constexpr int kMaxIpv4Parts = 4;
constexpr std::uint64_t kIpv4PartLimit = 255;

// NotAUrl means the text cannot be parsed; Refused means its scheme or one of its parts is not
// accepted in a base URL.
enum class Verdict { NotAUrl, Refused };

AppError verdict_error(Verdict v) {
  return AppError::invalid(std::string(v == Verdict::NotAUrl ? kInvalidModelBaseUrlText : kModelBaseUrlRefusedText));
}

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Leading and trailing C0 controls and spaces go; tabs and line breaks inside are dropped.
std::string preprocess(std::string_view text) {
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  std::string out;
  for (char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
  }
  return out;
}

// Decodes in a single pass, so "%2541" gives "%41" and not "A". A sequence that does not parse,
// such as "%zz" or a "%2" at the end, stays as written.
std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int value = 0;
      auto [end, ec] = std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16);
      if (ec == std::errc() && end == text.data() + i + 3) {
        out.push_back(static_cast<char>(value));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// The percent sign is in the list, so a host that still holds one after decoding is refused.
bool is_forbidden_domain_char(unsigned char c) {
  constexpr std::string_view kForbidden = " #%/:<>?@[\\]^|";
  return c <= 0x1F || c == 0x7F || kForbidden.find(static_cast<char>(c)) != std::string_view::npos;
}

// One part of an IPv4 address: decimal, "0x" hexadecimal or "0" octal.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int base = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    base = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    base = 8;
    part.remove_prefix(1);
  }
  // A bare "0x" counts as zero.
  if (part.empty()) return 0;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value, base);
  // Digits outside the base stop the parse early: "08" is read as octal and fails here.
  if (end != part.data() + part.size()) return std::nullopt;
  // An overflowing number is still a number. The largest value makes the caller's range checks
  // fail, whereas nullopt would say that this is no number at all.
  if (ec == std::errc::result_out_of_range) return UINT64_MAX;
  if (ec != std::errc()) return std::nullopt;
  return value;
}

// Yields at least one label, so callers may use back() unchecked. A trailing dot adds an empty
// last label: "a.b." gives "a", "b" and "". The views point into the caller's text.
std::vector<std::string_view> split_labels(std::string_view host) {
  std::vector<std::string_view> labels;
  while (true) {
    const auto dot = host.find('.');
    labels.push_back(host.substr(0, dot));
    if (dot == std::string_view::npos) break;
    host.remove_prefix(dot + 1);
  }
  return labels;
}

// A host whose last label is a number is an IPv4 address and must be a valid one.
bool ends_in_a_number(std::string_view host) {
  auto labels = split_labels(host);
  if (labels.back().empty()) {
    if (labels.size() == 1) return false;
    labels.pop_back();
  }
  const auto last = labels.back();
  // Catches digit-only labels that the number parser rejects: "a.09" must be treated as an IPv4
  // address and fail, not pass as a name.
  if (!last.empty() && std::ranges::all_of(last, is_ascii_digit)) return true;
  return parse_ipv4_number(last).has_value();
}

bool is_valid_ipv4(std::string_view host) {
  auto labels = split_labels(host);
  if (labels.back().empty() && labels.size() > 1) labels.pop_back();
  if (labels.size() > static_cast<std::size_t>(kMaxIpv4Parts)) return false;
  std::vector<std::uint64_t> numbers;
  for (auto label : labels) {
    auto n = parse_ipv4_number(label);
    if (!n) return false;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > kIpv4PartLimit) return false;
  }
  // The last part fills all bytes the earlier ones leave. "127.1" has two parts, so the last
  // covers three bytes and must be below 2^24; with four parts it covers one byte and must be
  // below 256.
  const auto remaining_bytes = static_cast<unsigned>(kMaxIpv4Parts) - (numbers.size() - 1);
  return numbers.back() < (std::uint64_t{1} << (8 * remaining_bytes));
}

bool is_valid_host(std::string_view host) {
  if (host.empty()) return false;
  if (host.front() == '[') {
    // Also stops a lone "[", for which the length minus two below would wrap around.
    if (host.back() != ']') return false;
    const std::string inner(host.substr(1, host.size() - 2));
    in6_addr addr{};
    return inet_pton(AF_INET6, inner.c_str(), &addr) == 1;
  }
  // Decoding comes before the character checks, so an escaped "%2F" is refused just like a plain
  // slash.
  const std::string decoded = percent_decode(host);
  if (decoded.empty()) return false;
  std::string ascii;
  if (std::ranges::any_of(decoded, [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
    char* out = nullptr;
    const int rc = idn2_to_ascii_8z(decoded.c_str(), &out, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
    // Takes ownership before the result is looked at, so the buffer is freed on each way out.
    std::unique_ptr<char, decltype(&idn2_free)> owned(out, &idn2_free);
    if (rc != IDN2_OK || out == nullptr) return false;
    ascii = out;
  } else {
    ascii = decoded;
  }
  std::ranges::transform(ascii, ascii.begin(), ascii_lower);
  if (ascii.empty()) return false;
  if (std::ranges::any_of(ascii, [](char c) { return is_forbidden_domain_char(static_cast<unsigned char>(c)); })) {
    return false;
  }
  // Runs on the converted text, so digits and dots that were escaped in the input count towards an
  // IPv4 address too.
  if (ends_in_a_number(ascii)) return is_valid_ipv4(ascii);
  return true;
}

bool is_valid_port(std::string_view port) {
  // The parse below does not check where it stopped, so this test is what keeps "80x" from passing
  // as 80.
  if (!std::ranges::all_of(port, is_ascii_digit)) return false;
  if (port.empty()) return true;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  return ec == std::errc() && value <= kMaxPort;
}

Status check(std::string_view raw) {
  const std::string text = preprocess(raw);
  std::string_view rest(text);

  // An absolute URL starts with its scheme; without one there is nothing to resolve it against.
  const auto colon = rest.find(':');
  if (colon == std::string_view::npos || colon == 0 || !is_ascii_alpha(rest[0])) return fail(verdict_error(Verdict::NotAUrl));
  std::string scheme;
  for (char c : rest.substr(0, colon)) {
    if (!is_ascii_alpha(c) && !is_ascii_digit(c) && c != '+' && c != '-' && c != '.') {
      return fail(verdict_error(Verdict::NotAUrl));
    }
    scheme.push_back(ascii_lower(c));
  }
  if (std::ranges::find(kAuthoritySchemes, scheme) == kAuthoritySchemes.end()) {
    return fail(verdict_error(Verdict::Refused));
  }
  rest.remove_prefix(colon + 1);
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);

  const auto authority_end = rest.find_first_of("/\\?#");
  const auto authority = rest.substr(0, authority_end);
  const auto tail = authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);

  bool has_credentials = false;
  std::string_view host_port = authority;
  // The last "@" ends the credentials, so in "a@b@host" the host is "host".
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    // An empty user with an empty password, as in "@host" or ":@host", does not count as
    // credentials.
    has_credentials = at > 0 && authority.substr(0, at) != ":";
    host_port = authority.substr(at + 1);
  }

  std::string_view host = host_port;
  std::string_view port;
  // An IPv6 address contains colons itself, so the port is looked for only after the closing
  // bracket: "[::1]:8080" gives "[::1]" and "8080".
  if (host_port.starts_with('[')) {
    const auto close = host_port.find(']');
    if (close == std::string_view::npos) return fail(verdict_error(Verdict::NotAUrl));
    host = host_port.substr(0, close + 1);
    const auto after = host_port.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return fail(verdict_error(Verdict::NotAUrl));
      port = after.substr(1);
    }
  } else if (const auto port_colon = host_port.find(':'); port_colon != std::string_view::npos) {
    host = host_port.substr(0, port_colon);
    port = host_port.substr(port_colon + 1);
  }
  if (!is_valid_host(host) || !is_valid_port(port)) return fail(verdict_error(Verdict::NotAUrl));

  // A bare "?" or "#" with nothing behind it counts too.
  const bool has_query_or_fragment = tail.find_first_of("?#") != std::string_view::npos;
  if (scheme != "http" && scheme != "https") return fail(verdict_error(Verdict::Refused));
  if (has_credentials || has_query_or_fragment) return fail(verdict_error(Verdict::Refused));
  return {};
}

}  // namespace

Status validate_model_base_url(std::string_view text) { return check(text); }

}  // namespace vlm::settings
