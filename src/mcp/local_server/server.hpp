// The local MCP server: one per process, serving the program's exported agent tools to outside
// MCP hosts on a loopback port with a fresh bearer token per start. Every start also connects the
// program's own agent to the endpoint as the MCP server "vlm_local"; every stop takes that
// connection away again. Start, stop and the start-up restore run one at a time under the
// lifecycle lock, each as a task of its own; the status can be read at any time. Touches the
// network (127.0.0.1 only), manager.db and the credential store.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include <nlohmann/json_fwd.hpp>

#include "core/error/app_error.hpp"
#include "core/json/describe.hpp"
#include "storage/credentials/secret_refs.hpp"
#include "storage/db/manager_db.hpp"

namespace vlm::mcp {
struct McpConnections;
}

namespace vlm::local_mcp {

struct LocalServerContext;
struct DesktopAgent;
class McpSessions;

inline constexpr std::string_view kLocalMcpTokenRef = "mcp.local_server.token";
// The word the desktop's confirmation dialog sends with a start; the front end keeps the same text.
inline constexpr std::string_view kStartConfirmationWord = "EAVTL_BSEVV_EVV";
// The name of the agent's own connection row ("vlm_local") in the MCP server list.
inline constexpr std::string_view kLocalConnectionName = "本地 MCP（Velmora）";

struct LocalServerStatus {
  bool running = false;
  bool stopping = false;
  bool startup_requested = false;
  std::optional<std::string> endpoint;
  std::string token_ref{kLocalMcpTokenRef};
  std::uint64_t active_calls = 0;
};

// {"running","stopping","startupRequested","endpoint","tokenRef","activeCalls"} in that order.
std::string local_server_status_json(const LocalServerStatus& status);

class LocalMcpServer : public std::enable_shared_from_this<LocalMcpServer> {
 public:
  // `connections` is the live MCP connection table the agent's own "vlm_local" connection joins.
  static std::shared_ptr<LocalMcpServer> create(db::ManagerDb db, credentials::SecretService secrets,
                                                std::shared_ptr<const DesktopAgent> agent,
                                                std::shared_ptr<const mcp::McpConnections> connections);
  ~LocalMcpServer();
  LocalMcpServer(const LocalMcpServer&) = delete;
  LocalMcpServer& operator=(const LocalMcpServer&) = delete;

  // The command mcp_server_start: refuses any other word than the confirmation word, then starts
  // the server remembering the wish for the next launch and answers the status.
  Result<LocalServerStatus> start_command(std::string_view confirmation);
  // The command mcp_server_stop: forgets the start-up wish and shuts the server down.
  Status stop_command();
  // The command mcp_server_status; never waits for a start or stop in progress beyond its
  // phase switch.
  LocalServerStatus status();

  // At launch: clears what an earlier run left and starts the server when the user asked for it.
  Status restore();

  // The start-up preference: false without a row; the text must be a JSON boolean.
  Result<bool> startup_preference() const;

  // The live context while Running or Draining (tests and the MCP layer).
  std::shared_ptr<LocalServerContext> context() const;

 private:
  struct Phase;
  LocalMcpServer(db::ManagerDb db, credentials::SecretService secrets, std::shared_ptr<const DesktopAgent> agent,
                 std::shared_ptr<const mcp::McpConnections> connections);

  template <class Op>
  auto run_lifecycle_task(Op op) -> decltype(op());

  Status start_local_mcp_server(bool remember);
  Status stop_local_mcp_server();
  Status restore_local_mcp_server();
  Status shutdown_local_mcp_server();
  Status drain_local_mcp_server();
  Status connect_local_agent(const std::string& endpoint, McpSessions& sessions);
  LocalServerStatus read_status_locked();

  db::ManagerDb db_;
  credentials::SecretService secrets_;
  std::shared_ptr<const DesktopAgent> agent_;
  std::shared_ptr<const mcp::McpConnections> connections_;
  std::mutex lifecycle_;
  mutable std::mutex state_;
  std::unique_ptr<Phase> phase_;
};

// The start-up task: restores the local server (a failure is logged as "could not restore local MCP
// server"), then calls `progress` so the page reloads its MCP lists and the server's status.
void run_mcp_startup_restore(LocalMcpServer& server, const std::function<void()>& progress);

}  // namespace vlm::local_mcp

template <>
struct vlm::json::Record<vlm::local_mcp::LocalServerStatus> {
  using T = vlm::local_mcp::LocalServerStatus;
  static constexpr std::string_view name = "LocalServerStatus";
  static constexpr auto fields = std::tuple{
      field("running", &T::running),   field("stopping", &T::stopping),  field("startupRequested", &T::startup_requested),
      field("endpoint", &T::endpoint), field("tokenRef", &T::token_ref), field("activeCalls", &T::active_calls)};
};
