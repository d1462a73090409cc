/*
 * Checks texts, lists of texts and timestamps taken from JSON metadata, and returns owned copies
 * or a failure. The list check runs the single-text check on each entry, so both share one set of
 * rules, and the first bad entry fails the whole list. The timestamp rewrite stands apart and
 * edits by fixed position once the parser has accepted the text.
 */
#include "web/sources/version_text.hpp"

#include <nlohmann/json.hpp>

#include "core/util/text_checks.hpp"
#include "core/util/time.hpp"
#include "core/util/unicode_text.hpp"
#include "web/sources/field_rules.hpp"

namespace vlm::sources {
namespace {

constexpr std::string_view kMetadataText = "来源版本元数据格式无效";
constexpr std::string_view kListTooLongText = "来源版本兼容列表过长";
constexpr std::size_t kListEntryBytes = 64;
constexpr std::size_t kDateTimeLength = 19;  // "YYYY-MM-DDThh:mm:ss"

}  // namespace

Result<std::string> check_version_text(const nlohmann::json* value, std::size_t limit, std::string_view error_text) {
  // A null pointer fails like a wrong type, with the caller's text.
  if (!value || !value->is_string()) return fail(AppError::other(std::string(error_text)));
  const auto& text = value->get_ref<const std::string&>();
  if (util::trim_white_space(text).empty() || text.size() > limit || util::contains_control_character(text)) {
    return fail(AppError::other(std::string(error_text)));
  }
  return text;
}

Result<std::vector<std::string>> check_version_text_list(const nlohmann::json* value, std::size_t entries) {
  if (!value || !value->is_array()) return fail(AppError::other(std::string(kListFormatText)));
  if (value->size() > entries) return fail(AppError::other(std::string(kListTooLongText)));
  std::vector<std::string> out;
  for (const auto& entry : *value) {
    auto text = check_version_text(&entry, kListEntryBytes, kMetadataText);
    if (!text) return fail(std::move(text.error()));
    out.push_back(std::move(*text));
  }
  return out;
}

std::optional<std::string> rewrite_rfc3339(std::string_view text) {
  // Must come first: the fixed positions 10 and 19 below are only in range for a text the parser
  // accepted.
  if (!util::parse_timestamp(text)) return std::nullopt;
  std::string out(text.substr(0, kDateTimeLength));
  out[10] = 'T';
  std::size_t at = kDateTimeLength;
  if (text[at] == '.') {
    std::size_t end = at + 1;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    // Digits past the ninth are cut, not rounded, and trailing zeros go before the width is
    // chosen: ".1234000" becomes "1234", then ".123400", while ".000" vanishes.
    std::string digits(text.substr(at + 1, std::min<std::size_t>(end - at - 1, 9)));
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    if (!digits.empty()) {
      const std::size_t width = digits.size() <= 3 ? 3 : digits.size() <= 6 ? 6 : 9;
      digits.resize(width, '0');
      out += "." + digits;
    }
    at = end;
  }
  const std::string_view offset = text.substr(at);
  out += (offset == "Z" || offset == "z") ? std::string("+00:00") : std::string(offset);
  return out;
}

}  // namespace vlm::sources
