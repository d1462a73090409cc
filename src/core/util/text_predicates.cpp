#include "core/util/text_predicates.hpp"

#include <algorithm>
#include <limits>
#include <string>

namespace vlm::util {
namespace {

std::optional<std::uint64_t> read_decimal_id(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

bool is_hex_digest_text(std::string_view text) {
  return (text.size() == 32 || text.size() == 64) && std::ranges::all_of(text, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

bool is_recent_protocol_version(const std::optional<std::string_view>& version) {
  return version && *version >= kRecentMcpProtocolVersion;
}

bool decimal_text_differs(std::optional<std::uint32_t> number, std::string_view text) {
  return !number || std::to_string(*number) != text;
}

bool decimal_ids_equal(std::string_view a, std::string_view b) {
  const auto left = read_decimal_id(a);
  const auto right = read_decimal_id(b);
  return left && right && *left == *right;
}

}  // namespace vlm::util
