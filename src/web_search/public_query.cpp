#include "web_search/public_query.hpp"

#include <algorithm>
#include <cstdio>

#include <nlohmann/json.hpp>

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

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool private_ipv4(std::string_view host) {
  unsigned a = 0, b = 0, c = 0, d = 0;
  char tail = 0;
  const std::string text(host);
  if (std::sscanf(text.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &tail) != 4) return false;
  return a == 0 || a == 10 || a == 127 || (a == 169 && b == 254) || (a == 172 && b >= 16 && b <= 31) ||
         (a == 192 && b == 168) || (a == 100 && b >= 64 && b <= 127);
}

// A web address that points into this machine or the local network, or carries a login.
bool local_or_credential_url(std::string_view url) {
  const auto scheme_end = url.find("://");
  std::string_view rest = url.substr(scheme_end + 3);
  const auto authority_end = rest.find_first_of("/?#\\");
  const std::string_view authority = rest.substr(0, authority_end);
  if (authority.find('@') != std::string_view::npos) return true;
  std::string host = ascii_lower(authority);
  if (host.starts_with('[')) return true;  // literal IPv6 addresses are never a public page a user searches for
  if (const auto colon = host.rfind(':'); colon != std::string::npos) host.resize(colon);
  while (host.ends_with('.')) host.pop_back();
  if (host.empty() || host == "localhost" || host.ends_with(".localhost") || host.ends_with(".local") ||
      host.ends_with(".internal") || host.ends_with(".lan") || host.ends_with(".home.arpa")) {
    return true;
  }
  return private_ipv4(host);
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
