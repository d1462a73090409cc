#include "core/url/ip_address.hpp"

#include "core/url/host_parse.hpp"

namespace vlm::url {
namespace {

struct Ipv4Range {
  std::uint32_t base;
  int prefix;
};

constexpr std::uint32_t v4(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) {
  return (a << 24) | (b << 16) | (c << 8) | d;
}

// Ranges never contacted. 224.0.0.0/3 covers multicast, the reserved block and broadcast.
constexpr std::array<Ipv4Range, 13> kNonPublicV4{{
    {v4(0, 0, 0, 0), 8},
    {v4(10, 0, 0, 0), 8},
    {v4(100, 64, 0, 0), 10},
    {v4(127, 0, 0, 0), 8},
    {v4(169, 254, 0, 0), 16},
    {v4(172, 16, 0, 0), 12},
    {v4(192, 0, 0, 0), 24},
    {v4(192, 0, 2, 0), 24},
    {v4(192, 168, 0, 0), 16},
    {v4(198, 18, 0, 0), 15},
    {v4(198, 51, 100, 0), 24},
    {v4(203, 0, 113, 0), 24},
    {v4(224, 0, 0, 0), 3},
}};

// Also listed in kNonPublicV4, so a fake address is never public; whoever wants to tell the two
// apart must ask is_fake_ip as well.
constexpr Ipv4Range kFakeIpV4{v4(198, 18, 0, 0), 15};

bool in_range(std::uint32_t address, Ipv4Range range) {
  const std::uint32_t mask = range.prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - range.prefix);
  return (address & mask) == (range.base & mask);
}

}  // namespace

// The IPv6 groups stay zero, which equality relies on, since it compares all fields.
IpAddress IpAddress::from_v4(std::uint32_t address) {
  IpAddress ip;
  ip.v4 = address;
  return ip;
}

IpAddress IpAddress::from_v6(const std::array<std::uint16_t, 8>& groups) {
  IpAddress ip;
  ip.is_v6 = true;
  ip.v6 = groups;
  return ip;
}

std::optional<std::uint32_t> IpAddress::mapped_v4() const {
  if (!is_v6) return std::nullopt;
  for (std::size_t i = 0; i < 5; ++i) {
    if (v6[i] != 0) return std::nullopt;
  }
  if (v6[5] != 0xFFFF) return std::nullopt;
  // Groups 0xC0A8 and 0x0101 join to 0xC0A80101, that is 192.168.1.1.
  return (static_cast<std::uint32_t>(v6[6]) << 16) | v6[7];
}

std::string IpAddress::to_string() const { return is_v6 ? detail::serialize_ipv6(v6) : detail::serialize_ipv4(v4); }

std::optional<IpAddress> parse_ip_literal(std::string_view text) {
  if (auto a = detail::parse_ipv4_literal(text)) return IpAddress::from_v4(*a);
  if (auto a = detail::parse_ipv6_literal(text)) return IpAddress::from_v6(*a);
  return std::nullopt;
}

bool is_public_ipv4(std::uint32_t address) {
  for (const auto& range : kNonPublicV4) {
    if (in_range(address, range)) return false;
  }
  return true;
}

bool is_public_ip(const IpAddress& address) {
  if (!address.is_v6) return is_public_ipv4(address.v4);
  // Must come before the prefix tests: a mapped address starts with a zero group and would fail
  // the 2000::/3 test even for a public IPv4 address.
  if (auto mapped = address.mapped_v4()) return is_public_ipv4(*mapped);
  const auto first = address.v6[0];
  // The mask keeps the top three bits, so first groups 0x2000 to 0x3FFF go on.
  if ((first & 0xE000) != 0x2000) return false;                        // outside 2000::/3
  if (first == 0x2001 && address.v6[1] == 0x0db8) return false;        // documentation
  if (first == 0x2001 && (address.v6[1] & 0xFE00) == 0) return false;  // 2001::/23
  if (first == 0x2002) return false;                                   // 6to4
  return true;
}

bool is_fake_ip(const IpAddress& address) {
  if (!address.is_v6) return in_range(address.v4, kFakeIpV4);
  if (auto mapped = address.mapped_v4()) return in_range(*mapped, kFakeIpV4);
  // Three whole groups of 16 bits make up the /48.
  return address.v6[0] == 0x2001 && address.v6[1] == 0x0002 && address.v6[2] == 0;
}

}  // namespace vlm::url
