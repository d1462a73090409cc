// The checks every HTTP request to the local MCP endpoint passes before the MCP layer sees it.
// Pure: the HTTP server feeds in what it read and answers the returned status with an empty body.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "mcp/local_server/auth.hpp"

namespace vlm::local_mcp {

// The largest request body the endpoint reads (how long it may take: body_deadline.hpp).
inline constexpr std::size_t kMaxRequestBodyBytes = 524'288;

struct RequestHead {
  bool shutting_down = false;
  // Every Origin header of the request, in order.
  std::vector<std::string_view> origin;
  // Every Authorization header of the request, in order.
  std::vector<std::string_view> authorization;
  // The request target as sent ("/mcp", "/mcp?x=1").
  std::string_view target;
};

// 503 while shutting down; 403 when the request names an origin other than `own_origin` (the
// listener's own "http://127.0.0.1:<port>"), since a page of another site must not drive the
// endpoint through its visitor's browser; 401 unless exactly one Authorization header carries
// this start's bearer value; 400 for any query part (even a bare "?"); nothing when the head
// passes.
std::optional<int> check_request_head(const LocalAuth& auth, std::string_view own_origin, const RequestHead& head);

// For a body read in full: 400 when it is not JSON or its compact form carries the token; an
// empty body passes unchecked.
std::optional<int> check_request_body(const LocalAuth& auth, std::string_view body);

}  // namespace vlm::local_mcp
