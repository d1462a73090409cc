#include "storage/credential_filter/credential_filter.hpp"

#include <algorithm>
#include <map>

#include <nlohmann/json.hpp>

#include "core/json/value.hpp"

namespace vlm::credential_filter {
namespace {

// The text between the quotation marks when the value is written as a JSON string.
std::string escaped_form(const std::string& value) {
  const std::string quoted = json::compact_text(nlohmann::json(value));
  return quoted.substr(1, quoted.size() - 2);
}

}  // namespace

CredentialFilter::CredentialFilter(const std::vector<std::string>& values) {
  for (const auto& value : values) {
    if (value.empty()) continue;
    for (std::string form : {value, escaped_form(value)}) {
      if (std::ranges::find(needles_, form) == needles_.end()) needles_.push_back(std::move(form));
    }
  }
  std::ranges::stable_sort(needles_, [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
}

std::string CredentialFilter::redact_credential_text(std::string_view text) const {
  if (needles_.empty()) return std::string(text);
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto match = std::ranges::find_if(needles_, [&](const std::string& needle) {
      return text.substr(pos).starts_with(needle);
    });
    if (match == needles_.end()) {
      out += text[pos++];
      continue;
    }
    out += kRedacted;
    pos += match->size();
  }
  return out;
}

bool CredentialFilter::contains_credential(std::string_view text) const {
  return std::ranges::any_of(needles_, [&](const std::string& needle) { return text.find(needle) != std::string_view::npos; });
}

void redact_credentials_in_value(const CredentialFilter& filter, nlohmann::json& value) {
  if (value.is_string()) {
    value = filter.redact_credential_text(value.get_ref<const std::string&>());
  } else if (value.is_array()) {
    for (auto& element : value) redact_credentials_in_value(filter, element);
  } else if (value.is_object()) {
    // Members come in ascending key order; a later member overwrites an earlier one whose key
    // became the same.
    nlohmann::json rebuilt = nlohmann::json::object();
    for (auto& [key, member] : value.items()) {
      redact_credentials_in_value(filter, member);
      rebuilt[filter.redact_credential_text(key)] = std::move(member);
    }
    value = std::move(rebuilt);
  } else {
    const std::string text = json::compact_text(value);
    if (filter.contains_credential(text)) value = filter.redact_credential_text(text);
  }
}

Result<nlohmann::json> filter_mcp_result_credentials(const CredentialFilter& filter, nlohmann::json result) {
  if (filter.empty()) return result;
  redact_credentials_in_value(filter, result);
  std::string written;
  try {
    written = json::compact_text(result);
  } catch (const nlohmann::json::exception&) {
    return fail(AppError::other(std::string(kUnserializableText)));
  }
  if (filter.contains_credential(written)) return fail(AppError::other(std::string(kWithheldText)));
  return result;
}

}  // namespace vlm::credential_filter
