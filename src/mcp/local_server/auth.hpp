// The local MCP server's credential: a fresh random token per start, and the constant-time check
// of the Authorization header that callers present. Pure apart from the random source.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "core/error/app_error.hpp"

namespace vlm::local_mcp {

using BearerDigest = std::array<std::uint8_t, 32>;

// The token and the SHA-256 digest of "Bearer " followed by it.
std::pair<std::string, BearerDigest> bearer_header_digest(std::string token);

// 32 bytes from the kernel's random source as 64 lower-case hexadecimal digits.
Result<std::string> new_local_mcp_token();

// What one start of the server authenticates with.
struct LocalAuth {
  std::string token;
  BearerDigest header_digest{};

  static LocalAuth from_token(std::string token);
  // Exactly "Bearer " + token: 71 bytes, compared in constant time over the whole value.
  bool header_matches(std::string_view authorization) const;
};

}  // namespace vlm::local_mcp
