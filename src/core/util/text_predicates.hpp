// Small predicates over texts that other subsystems share: digest texts, the negotiated MCP
// protocol version, a number against its text form and two decimal identifiers. Pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace vlm::util {

// 32 or 64 ASCII hexadecimal digits (either case).
bool is_hex_digest_text(std::string_view text);

// The first protocol version whose result forms the local MCP server may use.
inline constexpr std::string_view kRecentMcpProtocolVersion = "2026-07-28";
// True when a version was negotiated and it sorts at or after "2026-07-28" (byte order).
bool is_recent_protocol_version(const std::optional<std::string_view>& version);

// False only when the number is present and its plain decimal form equals the text.
bool decimal_text_differs(std::optional<std::uint32_t> number, std::string_view text);

// Both texts read as unsigned 64-bit decimals (one leading "+" allowed, leading zeros allowed,
// nothing else) and the numbers are equal. A text that does not read makes it false.
bool decimal_ids_equal(std::string_view a, std::string_view b);

}  // namespace vlm::util
