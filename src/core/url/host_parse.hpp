// Host parsing and serialisation shared by the URL parser and the address rules. Pure.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/url/url.hpp"

namespace vlm::url::detail {

// The standard's host parser: `opaque` for hosts of non-special schemes.
std::optional<Host> parse_host_text(std::string_view input, bool opaque);

// Strict address literals (no URL shorthand such as "0x7f.1"): dotted quad and RFC 4291 text.
std::optional<std::uint32_t> parse_ipv4_literal(std::string_view text);
std::optional<std::array<std::uint16_t, 8>> parse_ipv6_literal(std::string_view text);

std::string serialize_ipv4(std::uint32_t address);
std::string serialize_ipv6(const std::array<std::uint16_t, 8>& pieces);

}  // namespace vlm::url::detail
