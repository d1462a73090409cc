/*
 * Decides whether texts may serve as source identifiers, ids or filters, and pulls typed values
 * out of JSON objects. The JSON readers go through one lookup that gives a null pointer for a
 * missing member or a non-object, then test the stored type before converting, so a wrong type is
 * handled like a missing member. Required readers turn that into an error, optional ones into an
 * empty result. No state is shared between calls.
 */
#include "web/sources/field_rules.hpp"

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>

#include "web/sources/source_client.hpp"

namespace vlm::sources {
namespace {

constexpr std::size_t kMaxIdentifierBytes = 128;
constexpr std::size_t kMaxModrinthIdBytes = 32;
constexpr std::size_t kMaxFilterBytes = 64;

// Compares ranges directly, so the process locale has no say and the bytes of multi-byte UTF-8
// characters fail.
bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace

Result<std::string> check_source_identifier(std::string_view text) {
  // The character set alone would let "." and ".." through, which are relative path segments, so
  // both are refused by name.
  const bool ok = !text.empty() && text.size() <= kMaxIdentifierBytes && text != "." && text != ".." &&
                  std::ranges::all_of(text, [](char c) { return ascii_alnum(c) || c == '-' || c == '.' || c == '_'; });
  if (!ok) return fail(AppError::invalid(std::string(kSourceIdentifierText)));
  return std::string(text);
}

Result<std::string> positive_source_id_decimal(std::string_view text) {
  const auto refuse = [] { return fail(AppError::invalid(std::string(kPositiveIdText))); };
  if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) return refuse();
  std::uint64_t value = 0;
  // The digit test above has ruled out signs and spaces, so an error here means overflow:
  // 18446744073709551616 is refused, while "007" parses to 7 and is returned as "7".
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value == 0) return refuse();
  return std::to_string(value);
}

Result<std::string> check_positive_source_id(std::string_view text) {
  // Borrows the range check and drops its rewritten text, so "007" is accepted and handed back as
  // "007".
  if (auto ok = positive_source_id_decimal(text); !ok) return fail(std::move(ok.error()));
  return std::string(text);
}

bool is_modrinth_id(std::string_view text) {
  return !text.empty() && text.size() <= kMaxModrinthIdBytes && std::ranges::all_of(text, ascii_alnum);
}

Result<std::string> validate_source_id(std::string_view text) {
  if (!is_modrinth_id(text)) return fail(AppError::invalid(std::string(kModrinthIdText)));
  return std::string(text);
}

bool is_filter_text(std::string_view text) {
  return !text.empty() && text.size() <= kMaxFilterBytes &&
         std::ranges::all_of(text, [](char c) { return ascii_alnum(c) || c == '+' || c == '-' || c == '.' || c == '_'; });
}

// The pointer refers into `object`, so it must not outlive it.
const nlohmann::json* member(const nlohmann::json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

Result<std::string> required_text(const nlohmann::json& object, std::string_view name) {
  const auto* value = member(object, name);
  if (!value || !value->is_string()) return fail(AppError::other(std::string(kMissingFieldPrefix) + std::string(name)));
  return value->get<std::string>();
}

Result<std::string> required_number(const nlohmann::json& object, std::string_view name) {
  const auto* value = member(object, name);
  // The JSON parser stores non-negative integers as unsigned, so 5 gives "5" while -5, 5.0 and the
  // string "5" are refused.
  if (!value || !value->is_number_unsigned()) {
    return fail(AppError::other(std::string(kMissingNumberPrefix) + std::string(name)));
  }
  return std::to_string(value->get<std::uint64_t>());
}

std::optional<std::string> optional_text(const nlohmann::json& object, std::string_view name) {
  const auto* value = member(object, name);
  if (!value || !value->is_string() || value->get_ref<const std::string&>().empty()) return std::nullopt;
  return value->get<std::string>();
}

std::optional<std::string> optional_url(const nlohmann::json& object, std::string_view name) {
  auto text = optional_text(object, name);
  if (!text) return std::nullopt;
  // The check's error is dropped: a refused address counts as absent and does not fail the caller.
  auto checked = check_source_url(*text);
  if (!checked) return std::nullopt;
  return checked->href();
}

std::optional<std::uint64_t> optional_count(const nlohmann::json& object, std::string_view name) {
  const auto* value = member(object, name);
  if (!value || !value->is_number_unsigned()) return std::nullopt;
  return value->get<std::uint64_t>();
}

Result<const nlohmann::json*> required_array(const nlohmann::json& object, std::string_view name) {
  const auto* value = member(object, name);
  if (!value || !value->is_array()) return fail(AppError::other(std::string(kListFormatText)));
  return value;
}

}  // namespace vlm::sources
