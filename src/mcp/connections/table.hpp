// The live connection table: one entry per outside MCP server id, either starting (a connect is
// running its connection task) or ready (a session with the agent tools it registered). Also the
// start modes, the value a successful connect hands out, and the checks that decide whether a
// start may happen: the user's confirmation of the exact record, or the stored start-up digest.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error/app_error.hpp"
#include "mcp/client/session.hpp"
#include "records/mcp_server.hpp"
#include "storage/db/manager_db.hpp"

namespace vlm::mcp {

inline constexpr std::string_view kStdioAcknowledgementText =
    "stdio MCP runs with your OS user privileges, outside the file whitelist; explicit acknowledgement is required";
inline constexpr std::string_view kNoStartupAuthorisationText = "此 MCP 配置没有自动启动授权，请重新确认";
inline constexpr std::string_view kReuseRefusedText =
    "连接已停止、启动失败或配置已更改。请在「设置 → 工具」中检查 MarkItDown 状态后重试。";
inline constexpr std::string_view kAlreadyConnectingText = "MCP 正在启动或已连接";
inline constexpr std::string_view kConfigChangedText = "配置已变化，请重新确认完整连接配置";
// The id of the program's own local MCP server connection.
inline constexpr std::string_view kLocalServerId = "vlm_local";

enum class StartMode : std::uint8_t {
  User = 0,        // the user confirmed this exact record
  Restore = 1,     // program start, from the stored digest
  Conversion = 2,  // the document conversion's MarkItDown server; reuses or waits
  Local = 3,       // the local MCP server's own connection
};

// What a successful connect hands out: the record it was made with, the registered tool names in
// catalog order, and the session.
struct ReadyConnection {
  records::ServerConfig config;
  std::vector<std::string> tool_names;
  McpSession session;
};

struct StartingConnection {
  records::ServerConfig config;
  bool automatic = false;
  // The connect's own signal; identifies the connect that owns this entry.
  std::shared_ptr<std::stop_source> cancel;
};

using ConnectionEntry = std::variant<StartingConnection, ReadyConnection>;

class McpConnectionTable {
 public:
  std::mutex mutex;
  // Notified whenever an entry changes phase or leaves the table.
  std::condition_variable_any changed;
  std::map<std::string, ConnectionEntry> entries;  // under mutex
  // Connects waiting for a starting entry to change (under mutex; `changed` is notified when it
  // grows).
  std::size_t waiters = 0;
  // The program is ending: no entry is added any more (under mutex).
  bool shut = false;
};

// Validates the record; a stdio record without the user's acknowledgement is Denied.
Result<records::ServerConfig> confirm_connect_config(const records::ServerConfig& config, bool acknowledged);

// An automatic start: the record must be valid and enabled, and the stored digest of its id must
// be the record's start-up digest (Denied "此 MCP 配置没有自动启动授权，请重新确认" otherwise).
Result<records::ServerConfig> check_startup_authorisation(const db::ManagerDb& db, const records::ServerConfig& config);

// The ready connection of `entry` when it was made with `expected` (the description aside);
// Conflict pointing at the tools settings otherwise.
Result<ReadyConnection> ready_connection_for(const ConnectionEntry* entry, const records::ServerConfig& expected);

}  // namespace vlm::mcp
