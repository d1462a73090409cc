// The mcp_servers rows an adapter package owns (plugin_slug), kept equal to the servers its
// adapter.json declares. A rewritten server is switched off and loses its start-up confirmation,
// so a package update never starts a changed command unconfirmed. Runs on the caller's connection,
// usually inside the caller's database transaction.
#pragma once

#include <string_view>
#include <vector>

#include "core/error/app_error.hpp"
#include "records/plugin_mcp.hpp"
#include "storage/db/connection.hpp"

namespace vlm::adapter_packages {

// Inserts, rewrites and deletes the slug's rows so that they equal `declared`; whether any row
// changed. Nothing is written before every declaration is accepted: Invalid
// "插件 MCP 配置的归属无效", Conflict "插件工具 ID 已被占用: {id}" or "重复的插件工具 ID: {id}".
Result<bool> sync_plugin_mcp_servers(db::Connection& conn, std::string_view slug,
                                     const std::vector<records::ServerConfig>& declared);

// Switches the slug's rows off and clears their start-up confirmation; whether any row changed.
Result<bool> disable_plugin_mcp_servers(db::Connection& conn, std::string_view slug);

// The server records the adapter's declarations convert to, in declared order.
Result<std::vector<records::ServerConfig>> plugin_server_configs(std::string_view slug,
                                                                 const std::vector<records::PluginMcpServer>& servers);

}  // namespace vlm::adapter_packages
