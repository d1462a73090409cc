/*
 * Screens text and links by reading them code point by code point or as a parsed address. Stored
 * text goes through whole-text refusals first, then a copying loop, while a link has to pass raw
 * character checks before its scheme, login and host are judged. Both paths share one test for
 * hidden characters, and no state is kept between calls.
 */
#include "web/search/web_text.hpp"

#include <algorithm>
#include <array>

#include "core/url/ip_address.hpp"
#include "core/util/text_checks.hpp"
#include "core/util/unicode_text.hpp"
#include "web/search/public_query.hpp"

namespace vlm::web_search {

namespace {

// Host names that never lead to the public web: reserved for local networks, tests and examples.
constexpr std::array<std::string_view, 8> kLocalHostSuffixes{".localhost", ".local", ".internal", ".lan",
                                                             ".home.arpa", ".test",  ".example",  ".invalid"};

bool is_local_host_name(std::string_view host) {
  if (host == "localhost") return true;
  // The suffixes start with a dot, so "nas.local" matches but "mylocal" does not.
  return std::ranges::any_of(kLocalHostSuffixes, [&](std::string_view suffix) { return host.ends_with(suffix); });
}

}  // namespace

bool is_hidden_character(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

std::string redact_stored_text(std::string_view text, std::size_t byte_limit) {
  if (text.size() > kMaxScreenedTextBytes) return std::string(kOversizedTextMarker);
  // The whole text is tested, so a path lying beyond byte_limit still replaces everything with the
  // marker.
  if (contains_private_path(text)) return std::string(kPrivatePathMarker);
  std::string kept;
  kept.reserve(std::min(text.size(), byte_limit));
  for (std::size_t at = 0; at < text.size();) {
    std::size_t length = 1;
    const char32_t c = util::decode_utf8_at(text, at, length);
    if (!is_hidden_character(c)) {
      // With byte_limit 5, "ab漢字" keeps "ab漢" (1+1+3 bytes); the next three bytes would make 8, so
      // the loop ends.
      if (kept.size() + length > byte_limit) break;
      kept.append(text.substr(at, length));
    }
    at += length;
  }
  return std::string(util::trim_white_space(kept));
}

std::optional<url::Url> validate_web_archive_url(std::string_view text) {
  for (const char32_t c : util::code_points(text)) {
    if (util::is_white_space_char(c) || is_hidden_character(c)) return std::nullopt;
  }
  auto parsed = url::parse(text);
  if (!parsed) return std::nullopt;
  if (parsed->scheme() != "http" && parsed->scheme() != "https") return std::nullopt;
  if (parsed->has_credentials() || !parsed->host()) return std::nullopt;
  const url::Host& host = *parsed->host();
  switch (host.kind) {
    case url::HostKind::Ipv4:
      if (!url::is_public_ipv4(host.ipv4)) return std::nullopt;
      return parsed;
    case url::HostKind::Ipv6:
      if (!url::is_public_ip(url::IpAddress::from_v6(host.ipv6))) return std::nullopt;
      return parsed;
    case url::HostKind::Domain: {
      // A trailing dot would hide "localhost." from the local-name test. Only this view is
      // shortened; the returned link keeps its host as parsed.
      std::string_view name = host.name;
      while (name.ends_with('.')) name.remove_suffix(1);
      if (name.empty() || is_local_host_name(name)) return std::nullopt;
      // A single label is a machine on the local network, never a public site.
      if (name.find('.') == std::string_view::npos && name.find(':') == std::string_view::npos) return std::nullopt;
      return parsed;
    }
    case url::HostKind::Opaque:
    case url::HostKind::Empty: return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace vlm::web_search
