// What the MCP request machinery reports, and the application error each becomes. A remote
// error's own text is never shown.
#pragma once

#include <cstdint>

#include "core/error/app_error.hpp"

namespace vlm::mcp {

struct McpServiceError {
  enum class Kind : std::uint8_t {
    MemoryBudget,      // a reservation inside the HTTP transport failed
    ResponseTooLarge,  // an HTTP response passed the transport's own size limit
    Other,             // anything the server or the protocol reported
  };
  Kind kind = Kind::Other;
  std::uint64_t limit = 0;  // ResponseTooLarge: the transport's limit
};

// MemoryBudget: the budget error; ResponseTooLarge: Invalid "MCP HTTP 响应超过 SDK 传输上限（{}
// 字节），请缩小单次响应。"; everything else Other "MCP request failed (remote details suppressed)".
AppError map_mcp_service_error(const McpServiceError& error);

}  // namespace vlm::mcp
