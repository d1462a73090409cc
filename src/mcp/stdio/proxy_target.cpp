/*
 * Screens an endpoint and bearer token and, when both pass, rebuilds the address from its parsed
 * parts. An endpoint that does not parse gets one message; a broken rule, the token's included,
 * gets another that does not say which rule failed.
 */
#include "mcp/stdio/proxy_target.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <vector>

#include "core/url/url.hpp"
#include "core/util/text_codec.hpp"

namespace vlm::mcp_stdio {
namespace {

constexpr std::string_view kNotAUrl = "Invalid desktop MCP endpoint";
constexpr std::string_view kRefused = "Proxy requires numeric loopback HTTP /mcp and a 256-bit token";
constexpr std::uint32_t kLoopbackFirstOctet = 127;

bool is_hex_token(std::string_view token) {
  return token.size() == kProxyTokenLength &&
         std::all_of(token.begin(), token.end(), [](char c) { return util::hex_digit_value(c) >= 0; });
}

bool is_numeric_loopback(const url::Host& host) {
  if (host.kind == url::HostKind::Ipv4) return (host.ipv4 >> 24) == kLoopbackFirstOctet;
  if (host.kind == url::HostKind::Ipv6) return host.ipv6 == std::array<std::uint16_t, 8>{0, 0, 0, 0, 0, 0, 0, 1};
  return false;
}

}  // namespace

Result<ProxyTarget> check_proxy_target(std::string_view endpoint, std::string_view token) {
  auto u = url::parse(endpoint);
  if (!u) return fail(AppError::invalid(std::string(kNotAUrl)));
  // The test for a host must stay ahead of the dereference beside it.
  const bool acceptable = u->scheme() == "http" && u->host() && is_numeric_loopback(*u->host()) && u->port().has_value() &&
                          !u->has_credentials() && !u->query() && !u->fragment() && u->pathname() == "/mcp" &&
                          is_hex_token(token);
  if (!acceptable) return fail(AppError::invalid(std::string(kRefused)));
  return ProxyTarget{"http://" + u->hostname() + ":" + std::to_string(*u->port()) + "/mcp", std::string(token)};
}

}  // namespace vlm::mcp_stdio
