/*
 * Decides whether a search text may go out, and hands it back unchanged when it may. The checks
 * run in a fixed order: shape and hidden characters, size, local paths, then the web links. The
 * path check and the link check walk the text with the same URL pattern; the first cuts the links
 * out, the second inspects them.
 */
#include "web/search/public_query.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/util/regex.hpp"
#include "core/util/text_checks.hpp"
#include "core/util/utf8.hpp"
#include "web/search/web_text.hpp"

namespace vlm::web_search {

namespace {

// File, drive and UNC forms match anywhere, a home or absolute path only at the start or after
// white space, a quote, `(`, `<`, `>` or `=`. So `see /etc` matches, while `and/or` and `a / b` do
// not.
constexpr std::string_view kPrivatePathPattern = R"((?i)(?:file://|[a-z]:[\\/]|\\\\|(?:^|[\s\x22'(<=>])(?:~[\\/]|/[^\s/])))";
constexpr std::string_view kUrlPattern = R"((?i)https?://[^\s\x22'<>]*)";

const util::Regex& private_path_regex() {
  static const util::Regex regex(kPrivatePathPattern);
  return regex;
}

const util::Regex& url_regex() {
  static const util::Regex regex(kUrlPattern);
  return regex;
}

bool only_white_space(std::string_view text) {
  for (const char32_t c : util::code_points(text)) {
    if (!util::is_white_space_char(c)) return false;
  }
  return true;
}

}  // namespace

// Links must go before the path pattern runs: the `s:/` inside an https link would match the drive
// form. Each leaves a space, so the text on its two sides cannot join into a new match.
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
      if (is_hidden_character(c)) {
        refused = true;
        break;
      }
    }
  }
  if (refused) return fail(AppError::invalid(std::string(kQueryEmptyOrControlText)));
  // The JSON form adds two quotes and any escapes: 262015 plain bytes become 262017 and are
  // refused. dump() throws on invalid UTF-8, which the first check has ruled out.
  if (query.size() > kMaxQueryBytes || nlohmann::json(std::string(query)).dump().size() > kMaxQueryBytes) {
    return fail(AppError::invalid(std::string(kQueryTooLargeText)));
  }
  if (contains_private_path(query)) return fail(AppError::denied(std::string(kQueryPrivatePathText)));
  std::size_t at = 0;
  while (at < query.size()) {
    auto match = url_regex().search(query.substr(at));
    if (!match) break;
    const auto whole = *match->group(0);
    // A link written in parentheses or braces is checked without the closing marks.
    std::string_view link = whole;
    while (link.ends_with(')') || link.ends_with('}')) link.remove_suffix(1);
    if (!validate_web_archive_url(link)) return fail(AppError::denied(std::string(kQueryLocalUrlText)));
    // Steps over the whole match, stripped closing marks included.
    at = static_cast<std::size_t>(whole.data() - query.data()) + std::max<std::size_t>(whole.size(), 1);
  }
  return std::string(query);
}

}  // namespace vlm::web_search
