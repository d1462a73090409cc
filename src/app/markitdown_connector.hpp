// Where a document conversion gets its MarkItDown connection: the connector registered as
// managed state (by the MCP connections, or by tests), else one that only tells whether the
// stored MarkItDown configuration was ever confirmed (no start authorisation: Denied, which the
// page turns into its offer to start the server) and otherwise that no MCP session can be opened
// in this build. Reads manager.db under its lock.
#pragma once

#include "agent/attachments/attachment_conversion.hpp"
#include "shell/app.hpp"
#include "storage/db/manager_db.hpp"

namespace vlm::app {

inline constexpr std::string_view kNoStartAuthorisationText = "此 MCP 配置没有自动启动授权，请重新确认";
inline constexpr std::string_view kNoMcpSessionsText = "MCP 客户端会话尚未接入";

struct MarkitdownConnectorState {
  attachments::MarkitdownConnector connect;
};

attachments::MarkitdownConnector markitdown_connector(shell::App& app, const db::ManagerDb& db);

}  // namespace vlm::app
