// The bodies of the MCP server commands of the settings page that touch live connections: editing,
// removing and disconnecting a server (each closes the server's live connection), the user's
// connect and the list of live connections. Also the local MCP server's own connection
// ("vlm_local"), which only that server's start and stop manage, and its start-up wish.
//
// Lock order as for connecting: the table, then the database. No lock is held while a connection
// closes (which may wait for a child process).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/json/describe.hpp"
#include "mcp/connections/connect.hpp"

namespace vlm::mcp {

inline constexpr std::string_view kLocalServerControlsText = "请使用本地工具的启动和停止控件";
inline constexpr std::string_view kPluginRecordEditText = "不能手动修改插件工具";

// A live connection as the page sees it: the server and the names its tools were registered under,
// in the order the connection recorded them.
struct McpConnectionSummary {
  std::string server_id;
  std::vector<std::string> tools;

  bool operator==(const McpConnectionSummary&) const = default;
};

McpConnectionSummary connection_summary(const ReadyConnection& ready);

// Denied "请使用本地工具的启动和停止控件" for the local server's own id.
Status refuse_local_server_id(std::string_view id);

// The change a command makes to a server's row: whether what the server starts changed (false
// keeps the live connection), or the error.
using ServerChange = std::function<Result<bool>()>;

// Runs `change` under the table's lock, then takes the id's entry out and closes it: after a
// change, and after a failed one too, except when a plug-in's live connection refuses it (that
// Denied error is returned and the connection stays). The change's error wins over the closing's.
Status close_after_server_change(const McpConnections& mcp, std::string_view id, const ServerChange& change);

// mcp_update: stores the edited record; a changed record closes its live connection and cancels its
// automatic start, a description-only edit keeps both.
Status update_mcp_server(const McpConnections& mcp, const records::ServerConfig& config);
// mcp_remove: deletes a row no plug-in owns (built-in ones included) and closes its connection.
Status remove_mcp_server(const McpConnections& mcp, std::string_view id);
// mcp_disconnect: forgets the automatic start and closes the connection; the row stays.
Status disconnect_user_mcp_server(const McpConnections& mcp, std::string_view id);
// mcp_connect after its plug-in step: the user's connect of the exact record confirmed.
Result<McpConnectionSummary> connect_user_mcp_server(const McpConnections& mcp, const records::ServerConfig& expected,
                                                     bool accepts_unsandboxed_stdio);
// mcp_connections: the ready entries whose session is still open, by id. Starting entries and
// sessions that ended on their own are left out.
std::vector<McpConnectionSummary> live_mcp_connections(const McpConnections& mcp);

// After a committed change of a plug-in's servers: takes the live connections of the servers the
// plug-in owns out of the table and closes them (a starting one is cancelled). A connection that
// fails to close is logged; nothing is reported.
void close_plugin_mcp_connections(const McpConnections& mcp, std::string_view slug);

// The local server's stop of its agent connection: deletes the "vlm_local" row (none is no error)
// and closes its live connection, reaping a child. A plug-in's row or connection under that id is
// refused (Denied) and kept.
Status disconnect_mcp_server(const McpConnections& mcp);
// disconnect_mcp_server with a failure reported as Other "无法清理本地 MCP 的 Agent 连接（{reason}）".
Status remove_local_mcp_connection(const McpConnections& mcp);
// Records the wish to start the local server at the next launch; a failure is Other
// "无法保存本地 MCP 启动偏好（{reason}）". Takes the database lock.
Status set_local_mcp_startup_requested(const db::ManagerDb& db);

}  // namespace vlm::mcp

template <>
struct vlm::json::Record<vlm::mcp::McpConnectionSummary> {
  using T = vlm::mcp::McpConnectionSummary;
  static constexpr std::string_view name = "McpConnectionSummary";
  static constexpr auto fields = std::tuple{field("serverId", &T::server_id), field("tools", &T::tools)};
};
