// The two tool operations of a live session: listing every tool page by page into a catalog, and
// calling one tool within the memory and frame budgets with its result cleaned of the session's
// credentials. Both block the calling thread and take the session's request permit.
#pragma once

#include <stop_token>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error/app_error.hpp"
#include "mcp/catalog/catalog.hpp"
#include "mcp/client/session.hpp"

namespace vlm::mcp {

inline constexpr std::chrono::seconds kListPageTimeout{30};
inline constexpr std::size_t kMaxToolNameBytes = 256;
inline constexpr std::string_view kNoProgressText = "MCP 工具分页未取得进展";
inline constexpr std::string_view kBadToolNameText = "MCP 工具名称无效或重复";
inline constexpr std::string_view kArgumentsNotObjectText = "MCP 工具参数必须是 JSON 对象";

// Lists the server's tools (30 s a page) with every check of pages, names, cursors and secrets,
// and returns the accepted entries in the server's order. Holds the request permit for the whole
// listing; on any failure nothing is kept.
Result<std::vector<BridgedToolEntry>> list_session_tools(const McpSession& session, std::stop_token cancel);

// Calls `tool` with `arguments` (a JSON object) and returns the result cleaned of credentials. No
// time-out of its own. Once the request was sent, any failure (Cancelled too) closes the session.
Result<nlohmann::json> call_mcp_tool_budgeted(const McpSession& session, std::string_view tool, nlohmann::json arguments,
                                              std::stop_token cancel);

}  // namespace vlm::mcp
