/*
 * Decides whether a search query may be sent out. The text is first checked for form and size,
 * then for local paths, then each web address in it is parsed and its host judged; the first
 * failure ends the check and sets the error. Path and address tests share one URL pattern, and the
 * path test cuts addresses out before it looks.
 */
#include "web_search/public_query.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "url/ip_address.hpp"
#include "url/url.hpp"
#include "util/regex.hpp"
#include "util/text_checks.hpp"
#include "util/utf8.hpp"

namespace vlm::web_search {

namespace {

constexpr std::string_view kPrivatePathPattern =
    R"((?i)(?:file://|[a-z]:[\\/]|\\\\|(?:^|[\s\x22'(<=>])(?:~[\\/]|/[^\s/])))";
constexpr std::string_view kUrlPattern = R"((?i)https?://[^\s\x22'<>]*)";

const util::Regex& private_path_regex() {
  static const util::Regex regex(kPrivatePathPattern);
  return regex;
}

const util::Regex& url_regex() {
  static const util::Regex regex(kUrlPattern);
  return regex;
}

bool forbidden_query_char(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

bool only_white_space(std::string_view text) {
  for (const char32_t c : util::code_points(text)) {
    if (!util::is_white_space_char(c)) return false;
  }
  return true;
}

// A web address that points into this machine or a private network, or carries a login. An
// address the URL rules cannot read is treated the same way: it is not sent.
bool local_or_credential_url(std::string_view text) {
  const auto parsed = url::parse(text);
  if (!parsed || parsed->has_credentials() || !parsed->host()) return true;
  const url::Host& host = *parsed->host();
  switch (host.kind) {
    case url::HostKind::Ipv4:
      return !url::is_public_ipv4(host.ipv4);
    case url::HostKind::Ipv6:
      return !url::is_public_ip(url::IpAddress::from_v6(host.ipv6));
    case url::HostKind::Domain: {
      // A name without a dot, such as "router", is taken for a machine on the local network.
      const std::string_view name = host.name;
      return name == "localhost" || name.ends_with(".localhost") || name.ends_with(".local") ||
             name.ends_with(".internal") || name.ends_with(".lan") || name.ends_with(".home.arpa") ||
             name.find('.') == std::string_view::npos;
    }
    case url::HostKind::Opaque:
    case url::HostKind::Empty:
      return true;
  }
  return true;
}

}  // namespace

bool contains_private_path(std::string_view text) {
  std::string rest;
  std::size_t at = 0;
  while (at <= text.size()) {
    auto match = url_regex().search(text.substr(at));
    if (!match) break;
    const auto whole = *match->group(0);
    const std::size_t start = at + static_cast<std::size_t>(whole.data() - text.substr(at).data());
    rest.append(text.substr(at, start - at));
    rest += ' ';
    at = start + whole.size();
    if (whole.empty()) break;
  }
  if (at < text.size()) rest.append(text.substr(at));
  return private_path_regex().matches_anywhere(rest);
}

Result<std::string> validate_public_search_query(std::string_view query, std::uint64_t count) {
  // The order matters: UTF-8 is verified before code points are read and before dump(), which
  // throws on invalid UTF-8.
  bool refused = count == 0 || query.empty() || !util::is_valid_utf8(query) || only_white_space(query);
  if (!refused) {
    for (const char32_t c : util::code_points(query)) {
      if (forbidden_query_char(c)) {
        refused = true;
        break;
      }
    }
  }
  if (refused) return fail(AppError::invalid(std::string(kQueryEmptyOrControlText)));
  // The JSON form adds two quotes around the text and a backslash for each quote or backslash
  // inside, so a plain query of kMaxQueryBytes - 1 bytes is already too large.
  if (query.size() > kMaxQueryBytes || nlohmann::json(std::string(query)).dump().size() > kMaxQueryBytes) {
    return fail(AppError::invalid(std::string(kQueryTooLargeText)));
  }
  if (contains_private_path(query)) return fail(AppError::denied(std::string(kQueryPrivatePathText)));
  std::size_t at = 0;
  while (at < query.size()) {
    auto match = url_regex().search(query.substr(at));
    if (!match) break;
    const auto whole = *match->group(0);
    if (local_or_credential_url(whole)) return fail(AppError::denied(std::string(kQueryLocalUrlText)));
    at = static_cast<std::size_t>(whole.data() - query.data()) + std::max<std::size_t>(whole.size(), 1);
  }
  return std::string(query);
}

}  // namespace vlm::web_search
