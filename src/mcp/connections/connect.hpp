// Connecting outside MCP servers: the checks of each start mode, the starting entry that makes a
// second connect of the same id wait or fail, the connection task that lists the server's tools
// and registers them as agent tools, and closing a connection again.
//
// Connects block the calling thread while the session starts and the tools are listed; no lock is
// held meanwhile. Lock order: lock_global_state (plug-in servers only), the table, the database.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string_view>

#include "agent/tools/registry.hpp"
#include "mcp/connections/table.hpp"
#include "mcp/marrowick_download/platform_download.hpp"

namespace vlm::mcp {

// The MCP service state shared by the commands, the restore and the document conversion.
struct McpConnections {
  std::shared_ptr<McpConnectionTable> table = std::make_shared<McpConnectionTable>();
  std::shared_ptr<agent::ToolRegistry> tools;
  // Keep the session context's secret service and script runtime alive.
  std::shared_ptr<const credentials::SecretService> secrets;
  std::shared_ptr<const web_search::McpRuntime> runtime;
  McpSessionContext context;
  // What the maker platform's attachment download reaches; without it the platform's signing tool
  // is left out like its publishing tools.
  std::optional<PlatformDownloadServices> platform_downloads;

  const db::ManagerDb& db() const { return context.registry; }
};

// Connects `expected` (which must still be the stored record, the description aside) in `mode`.
// `acknowledged` is the user's acknowledgement of a stdio server (mode 0). In mode 2 `parent`
// cancels the connect, a ready equal connection is reused and a starting one is waited for.
Result<ReadyConnection> connect_mcp_server(const McpConnections& mcp, const records::ServerConfig& expected, StartMode mode,
                                           bool acknowledged, std::stop_token parent = {});

// The connection task run behind a starting entry: session, listing, registration, digest (mode
// 0), ready entry. Every way out takes the starting entry of `cancel` out of the table.
Result<ReadyConnection> connect_and_register_mcp_tools(const McpConnections& mcp, const records::ServerConfig& confirmed,
                                                       StartMode mode, const std::shared_ptr<std::stop_source>& cancel);

// Stores the digest of the confirmed record; Conflict when the stored record differs, Denied when
// a plug-in row is not usable.
Status store_mcp_startup_digest(const db::ManagerDb& db, const records::ServerConfig& confirmed);

// Takes the id's entry out of the table: a starting connect is cancelled; a ready one has its tools
// unregistered and its session closed, a stdio child stopped and reaped. No entry: success.
Status close_mcp_connection(const McpConnections& mcp, std::string_view id);

// The two halves of close_mcp_connection. The first runs under the table's lock (held by the
// caller) and wakes waiters; the second runs without any lock and waits for a child.
std::optional<ConnectionEntry> take_connection_entry(const McpConnections& mcp, std::string_view id);
Status close_connection_entry(const McpConnections& mcp, ConnectionEntry entry);

// At the program's end: the table takes no entry any more (a connect whose handshake ends after
// this registers nothing and is Cancelled), every starting connect is cancelled
// and every ready connection closed as close_mcp_connection closes it, all at once, a thread
// each. Returns once every close has ended (a cancelled connect ends its own session on its
// thread). Failures are logged.
void close_all_mcp_connections(const McpConnections& mcp);

// The two moments of a connect and of the program's end that can meet: a connect's handshake has
// ended, before it takes the table's lock to register; close_all_mcp_connections has shut the
// table and taken its entries, before it closes them.
enum class ConnectMoment : std::uint8_t { Handshaken, EntriesTaken };

#ifdef VLM_TEST_BUILD
// Test builds: `hook` runs at each moment, on the thread that reached it. An empty one removes it.
void set_connect_moment_hook_for_testing(std::function<void(ConnectMoment)> hook);
#endif

// Whether a session has ended: closed, or its server or transport went away on its own.
bool session_ended(const McpSession& session);

// Takes out the id's ready entry when its session has ended on its own (tools unregistered, child
// reaped); a live or starting entry stays. Whether an entry was taken out.
Result<bool> shutdown_mcp_client_if_closed(const McpConnections& mcp, std::string_view id);

// How many automatic connects run at once at start-up.
inline constexpr std::size_t kMaxConcurrentRestores = 4;

// Connects every stored server that has a start-up digest ("vlm_local" aside), in id order, in
// start mode 1 with the stored record, at most four at a time. A failure is logged (one that ends
// once the program's end is asked for is not) and the others go on; `progress` runs after each
// connect, whatever its result. Returns once all have ended.
void restore_mcp_connections(const McpConnections& mcp, const std::function<void()>& progress);

}  // namespace vlm::mcp
