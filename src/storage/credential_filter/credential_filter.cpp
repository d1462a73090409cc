/*
 * Replaces known secrets in texts and JSON values. Building a filter compiles the secrets into one
 * PCRE2 alternation, and the searches and replacements that take a filter go through its `find`. A
 * JSON result is handled in one of two ways: value by value with a final check of the written
 * text, or by replacing in the compact text and parsing it again. A single secret can also be
 * replaced by plain search, without a filter.
 */
#include "storage/credential_filter/credential_filter.hpp"

// Must come before the include: it maps the unsuffixed PCRE2 names to the 8-bit library, so
// lengths and offsets count bytes.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/json/value.hpp"

namespace vlm::credential_filter {

struct McpCredentialFilter::Matcher {
  struct FreeCode {
    void operator()(pcre2_code* code) const { pcre2_code_free(code); }
  };
  std::unique_ptr<pcre2_code, FreeCode> code;
};

namespace {

// The text between the quotation marks when the value is written as a JSON string.
std::string escaped_form(const std::string& value) {
  // A secret `a"b` stands in JSON text as `a\"b`, so this form has to be searched for as well.
  const std::string quoted = json::compact_text(nlohmann::json(value));
  return quoted.substr(1, quoted.size() - 2);
}

bool is_ascii_alnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Every byte but letters and digits as \xhh, so the pattern matches the text literally.
std::string literal_pattern(std::string_view text) {
  std::string out;
  for (const char c : text) {
    // Where char is signed, a byte above 127 would be negative and would not format as two hex
    // digits.
    const auto byte = static_cast<unsigned char>(c);
    if (is_ascii_alnum(byte)) {
      out += c;
    } else {
      // Escaping keeps regex signs from acting as such: "a.b" becomes `a\x2eb` and does not match
      // "axb".
      out += fmt::format("\\x{:02x}", byte);
    }
  }
  return out;
}

}  // namespace

std::optional<McpCredentialFilter::Found> McpCredentialFilter::find(std::string_view text, std::size_t from) const {
  if (!matcher_ || from >= text.size()) return std::nullopt;
  std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> data(
      pcre2_match_data_create_from_pattern(matcher_->code.get(), nullptr), &pcre2_match_data_free);
  // Without match data no search can run, so the whole rest is reported as a match, just as for an
  // engine failure.
  if (!data) return Found{from, text.size() - from};
  const int rc = pcre2_match(matcher_->code.get(), reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), from, 0,
                             data.get(), nullptr);
  if (rc == PCRE2_ERROR_NOMATCH) return std::nullopt;
  // An engine failure (a resource limit) must not let a secret through: the rest counts as a match.
  if (rc < 0) return Found{from, text.size() - from};
  const PCRE2_SIZE* offsets = pcre2_get_ovector_pointer(data.get());
  // The first offset pair spans the whole match. Its length is above zero because no pattern is
  // empty, and callers rely on that to move forward.
  return Found{offsets[0], offsets[1] - offsets[0]};
}

Result<McpCredentialFilter> build_mcp_credential_filter(std::vector<std::string> secrets) {
  McpCredentialFilter filter;
  try {
    for (const auto& secret : secrets) {
      // An empty pattern would match at every position with length zero, and the replacing loop
      // would never advance.
      if (secret.empty()) continue;
      filter.patterns_.push_back(escaped_form(secret));
      filter.patterns_.push_back(secret);
    }
  } catch (const std::exception&) {
    return fail(AppError::other(std::string(kInitFailedText)));
  }
  // With no secrets `matcher_` stays unset, and `find` then reports no match for any text.
  if (filter.patterns_.empty()) return filter;
  // PCRE2 takes the first alternative that fits, so longer patterns come first: with "abc" ahead
  // of "abcdef", the "def" would be left in the text. Ordering equal lengths by content puts
  // duplicates side by side, which `std::unique` needs.
  std::ranges::stable_sort(filter.patterns_, [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() > b.size() : a < b;
  });
  filter.patterns_.erase(std::unique(filter.patterns_.begin(), filter.patterns_.end()), filter.patterns_.end());

  std::string alternation;
  for (const auto& pattern : filter.patterns_) {
    if (!alternation.empty()) alternation += '|';
    alternation += literal_pattern(pattern);
  }
  int error_code = 0;
  PCRE2_SIZE error_offset = 0;
  auto matcher = std::make_shared<McpCredentialFilter::Matcher>();
  // No UTF option is set, so pattern and text are compared byte by byte and text that is not valid
  // UTF-8 can still be searched.
  matcher->code.reset(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(alternation.data()), alternation.size(), 0, &error_code,
                                    &error_offset, nullptr));
  if (!matcher->code) return fail(AppError::other(std::string(kInitFailedText)));
  pcre2_jit_compile(matcher->code.get(), PCRE2_JIT_COMPLETE);  // falls back to the interpreter when unavailable
  filter.matcher_ = std::move(matcher);
  return filter;
}

bool credential_filter_matches(const McpCredentialFilter& filter, std::string_view text) {
  return filter.find(text, 0).has_value();
}

std::string redact_credential_matches(const McpCredentialFilter& filter, std::string_view text) {
  std::string out;
  std::size_t pos = 0;
  while (auto found = filter.find(text, pos)) {
    out.append(text.substr(pos, found->start - pos));
    out += kRedacted;
    // The search goes on behind the match in the original text, so the inserted marker is not
    // searched itself.
    pos = found->start + found->length;
  }
  out.append(text.substr(pos));
  return out;
}

void redact_credentials_in_value(const McpCredentialFilter& filter, nlohmann::json& value) {
  if (value.is_string()) {
    value = redact_credential_matches(filter, value.get_ref<const std::string&>());
  } else if (value.is_array()) {
    for (auto& element : value) redact_credentials_in_value(filter, element);
  } else if (value.is_object()) {
    // Members come in ascending key order; a later member overwrites an earlier one whose key
    // became the same.
    nlohmann::json rebuilt = nlohmann::json::object();
    for (auto& [key, member] : value.items()) {
      redact_credentials_in_value(filter, member);
      // Keys are filtered like values, which is why the object is rebuilt instead of changed in
      // place.
      rebuilt[redact_credential_matches(filter, key)] = std::move(member);
    }
    value = std::move(rebuilt);
  } else {
    // Numbers, booleans and null are searched in their written form. With the secret "234", the
    // number 12345 turns into a string: "1", the marker, "5".
    const std::string text = json::compact_text(value);
    if (credential_filter_matches(filter, text)) value = redact_credential_matches(filter, text);
  }
}

Result<nlohmann::json> filter_mcp_result_credentials(const McpCredentialFilter& filter, nlohmann::json result) {
  if (filter.empty()) return result;
  redact_credentials_in_value(filter, result);
  std::string written;
  try {
    written = json::compact_text(result);
  } catch (const nlohmann::json::exception&) {
    return fail(AppError::other(std::string(kUnserializableText)));
  }
  // A secret can span several values and so escape the walk: `a","b` is in neither string of
  // ["a","b"] but is in the written text. Such a result is withheld as a whole.
  if (credential_filter_matches(filter, written)) return fail(AppError::other(std::string(kWithheldText)));
  return result;
}

std::string redact_secret_text(std::string_view secret, std::string_view text) {
  // Searching for an empty text succeeds at every position without advancing, so the loop below
  // would not end.
  if (secret.empty()) return std::string(text);
  std::string out;
  std::size_t pos = 0;
  for (std::size_t found = text.find(secret); found != std::string_view::npos; found = text.find(secret, pos)) {
    out.append(text.substr(pos, found - pos));
    out += kRedacted;
    pos = found + secret.size();
  }
  out.append(text.substr(pos));
  return out;
}

namespace {

// The value's compact text with `replace` applied, read back; over 1 MiB is refused before anything
// is replaced.
template <class Replace>
Result<nlohmann::json> redact_compact_text(nlohmann::json value, bool unchanged, Replace replace) {
  std::string text;
  try {
    text = json::compact_text(value);
  } catch (const nlohmann::json::exception& error) {
    return fail(AppError::json(error.what()));
  }
  // The limit applies even when there is nothing to replace, so it comes before the `unchanged`
  // return.
  if (text.size() > kMaxRedactedResultBytes) return fail(AppError::invalid(std::string(kResultTooLargeText)));
  if (unchanged) return value;
  // Replacing works on the raw text and can hit more than string contents, such as the digits of a
  // number, so the result may not parse. With exceptions turned off, the parser then returns a
  // discarded value, which becomes the error below.
  auto parsed = nlohmann::json::parse(replace(text), nullptr, false);
  if (parsed.is_discarded()) return fail(AppError::json("the redacted result is no longer valid JSON"));
  return parsed;
}

}  // namespace

Result<nlohmann::json> redact_mcp_result(std::string_view secret, nlohmann::json value) {
  return redact_compact_text(std::move(value), secret.empty(),
                             [&](std::string_view text) { return redact_secret_text(secret, text); });
}

Result<nlohmann::json> redact_mcp_result(const McpCredentialFilter& filter, nlohmann::json value) {
  return redact_compact_text(std::move(value), filter.empty(),
                             [&](std::string_view text) { return redact_credential_matches(filter, text); });
}

}  // namespace vlm::credential_filter
