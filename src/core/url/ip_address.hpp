// IP addresses and the rule that says which of them the program may contact. One table serves
// download hosts, mod-site links and web links alike. Pure.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vlm::url {

struct IpAddress {
  bool is_v6 = false;
  std::uint32_t v4 = 0;               // host byte order
  std::array<std::uint16_t, 8> v6{};  // eight 16-bit groups

  static IpAddress from_v4(std::uint32_t address);
  static IpAddress from_v6(const std::array<std::uint16_t, 8>& groups);
  // The IPv4 address of an IPv4-mapped IPv6 address (::ffff:a.b.c.d), else none.
  std::optional<std::uint32_t> mapped_v4() const;
  // Dotted IPv4 or the compressed IPv6 text, without brackets.
  std::string to_string() const;
  bool operator==(const IpAddress&) const = default;
};

// Strict literal forms: "a.b.c.d" or RFC 4291 IPv6 text (no brackets, no zone).
std::optional<IpAddress> parse_ip_literal(std::string_view text);

// False for this-network, private, shared (CGN), loopback, link-local, protocol-assignment,
// documentation, benchmarking and 224.0.0.0/3 ranges.
bool is_public_ipv4(std::uint32_t address);
// IPv4-mapped addresses follow the IPv4 rule; otherwise only 2000::/3 outside 2001:db8::/32,
// 2001::/23 and 2002::/16 is public.
bool is_public_ip(const IpAddress& address);

// The synthetic answers local proxy tools hand out: 198.18.0.0/15 (also IPv4-mapped) and
// 2001:2::/48.
bool is_fake_ip(const IpAddress& address);

}  // namespace vlm::url
