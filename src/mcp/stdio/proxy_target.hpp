// The address the stdio bridge may talk to: the desktop instance's own loopback MCP endpoint.
// Pure; touches nothing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error/app_error.hpp"

namespace vlm::mcp_stdio {

inline constexpr std::size_t kProxyTokenLength = 64;

struct ProxyTarget {
  // The endpoint in its normalised form, e.g. "http://127.0.0.1:41234/mcp" or "http://[::1]:9/mcp".
  std::string url;
  std::string token;
};

// Checks the endpoint and the bearer token before anything is connected: the endpoint must be a
// URL (else Invalid "Invalid desktop MCP endpoint") with scheme http, a numeric loopback host, an
// explicit non-default port, no credentials, no query or fragment and the path exactly "/mcp";
// the token must be 64 hexadecimal digits of either case (else Invalid "Proxy requires numeric
// loopback HTTP /mcp and a 256-bit token").
Result<ProxyTarget> check_proxy_target(std::string_view endpoint, std::string_view token);

}  // namespace vlm::mcp_stdio
