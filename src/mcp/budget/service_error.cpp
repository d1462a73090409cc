/*
 * Turns a failure kind of the request machinery into an application error, carrying over nothing
 * but the size limit.
 */
#include "mcp/budget/service_error.hpp"

#include <fmt/format.h>

#include "mcp/budget/memory.hpp"

namespace vlm::mcp {

AppError map_mcp_service_error(const McpServiceError& error) {
  switch (error.kind) {
    case McpServiceError::Kind::MemoryBudget: return mcp_memory_budget_error();
    case McpServiceError::Kind::ResponseTooLarge:
      return AppError::invalid(fmt::format("MCP HTTP 响应超过 SDK 传输上限（{} 字节），请缩小单次响应。", error.limit));
    case McpServiceError::Kind::Other: break;
  }
  // A kind that matches no case also lands here.
  return AppError::other("MCP request failed (remote details suppressed)");
}

}  // namespace vlm::mcp
