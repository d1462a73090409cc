#include "core/util/text_predicates.hpp"

#include <algorithm>
#include <string>

namespace vlm::util {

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

}  // namespace vlm::util
