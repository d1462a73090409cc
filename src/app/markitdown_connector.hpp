// Where a document conversion gets its MarkItDown connection: the connector registered as
// managed state (tests put theirs there), else the live MCP connections: the "markitdown" entry is
// reused when ready (one whose session ended is taken out first) or waited for while starting, and
// otherwise started from its stored start-up authorisation (none: Denied, which the page turns into
// its offer to start the server). Without the MCP connections state only that authorisation is
// checked. Reads manager.db under its lock.
#pragma once

#include "agent/attachments/attachment_conversion.hpp"
#include "mcp/connections/connect.hpp"
#include "shell/app.hpp"
#include "storage/db/manager_db.hpp"

namespace vlm::app {

inline constexpr std::string_view kNoStartAuthorisationText = "此 MCP 配置没有自动启动授权，请重新确认";
inline constexpr std::string_view kNoMcpSessionsText = "MCP 客户端会话尚未接入";

struct MarkitdownConnectorState {
  attachments::MarkitdownConnector connect;
};

attachments::MarkitdownConnector markitdown_connector(shell::App& app, const db::ManagerDb& db);

// The connector over the live MCP connections; `cancel` of a call is the conversion's own.
attachments::MarkitdownConnector mcp_markitdown_connector(mcp::McpConnections connections);

}  // namespace vlm::app
