// A live connection to one outside MCP server, started from its stored record after the user
// confirmed that exact configuration: the record is checked again, the transport is built (a
// stdio child or a streamable HTTP endpoint), and the initialize handshake runs under a start-up
// wait. A session is never repaired: once closed, or once its stored record changed, every
// request is refused and the user reconnects with a new confirmation.
//
// Starting blocks the calling thread (the handshake, a stdio child's runtime and browser
// installer); the database lock is taken only while the record is read. One request at a time
// runs on a session, between acquire_mcp_session_slot and the end of its RequestPermit.
#pragma once

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/error/app_error.hpp"
#include "core/platform/child_process.hpp"
#include "mcp/budget/frame_guard.hpp"
#include "mcp/budget/memory.hpp"
#include "mcp/client/peer.hpp"
#include "mcp/launch/reap.hpp"
#include "records/mcp_server.hpp"
#include "storage/credential_filter/credential_filter.hpp"
#include "storage/db/manager_db.hpp"

namespace vlm::credentials {
class SecretService;
}
namespace vlm::web_search {
class McpRuntime;
}

namespace vlm::mcp {

class StdioTransport;
class StreamableHttpTransport;

inline constexpr std::string_view kSessionClosedText = "MCP session closed; reconnect with confirmation";
inline constexpr std::string_view kSessionChangedText =
    "MCP configuration changed or was disabled; reconnect with confirmation";
inline constexpr std::string_view kSessionClosedWaitingText = "MCP 连接已关闭；请重新确认并连接";
inline constexpr std::string_view kSessionClosedDuringRequestText = "MCP 连接已关闭；远端工具可能已经产生外部影响";
inline constexpr std::string_view kHttpLaunchHint = "请检查服务地址和网络连接。";
inline constexpr std::chrono::seconds kHttpStartupWait{20};
// The protocol version this client asks for.
inline constexpr std::string_view kMcpProtocolVersion = "2025-11-25";

// The one-request-at-a-time gate of a session.
class RequestGate {
 public:
  std::mutex& mutex() { return mutex_; }
  std::condition_variable& changed() { return changed_; }
  bool busy = false;  // under mutex()

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
};

// Held while a request runs; gives the gate back when it ends.
class RequestPermit {
 public:
  explicit RequestPermit(std::shared_ptr<RequestGate> gate) : gate_(std::move(gate)) {}
  RequestPermit(RequestPermit&&) noexcept = default;
  RequestPermit& operator=(RequestPermit&&) noexcept = default;
  ~RequestPermit();

 private:
  std::shared_ptr<RequestGate> gate_;
};

// What every holder of a session and every task working for it share.
struct McpSessionShared {
  McpSessionShared() = default;
  McpSessionShared(const McpSessionShared&) = delete;
  McpSessionShared& operator=(const McpSessionShared&) = delete;
  // Ends the transport; a child still in its slot is terminated and reaped.
  ~McpSessionShared();

  // Holds the child (empty for HTTP) and the closed signal.
  McpChildSlot child_slot;
  std::shared_ptr<FrameBudgetGuard> guard;
  credential_filter::McpCredentialFilter credential_filter;
  bool has_credentials = false;
  std::shared_ptr<RequestGate> gate = std::make_shared<RequestGate>();
  std::shared_ptr<McpPeer> peer = std::make_shared<McpPeer>();
  std::unique_ptr<StdioTransport> stdio;
  std::unique_ptr<StreamableHttpTransport> http;
  // The stdio connection's frame budget, held for the session's life.
  std::optional<McpMemoryReservation> frame_reservation;

  std::stop_token closed_token() const { return child_slot.closed.get_token(); }
  bool closed() const { return child_slot.closed.stop_requested(); }
};

struct McpSession {
  records::ServerConfig config;
  db::ManagerDb registry;
  std::shared_ptr<McpSessionShared> shared;
};

// What a session start needs besides the confirmed record.
struct McpSessionContext {
  db::ManagerDb registry;
  const credentials::SecretService* secrets = nullptr;
  // The program's script runtime (stdio commands that run on it); none: those fail.
  const web_search::McpRuntime* runtime = nullptr;
  // The program's environment; empty: the current one.
  std::vector<std::pair<std::string, std::string>> program_env;
};

// Starts a session for `server_id` with the configuration the user confirmed. Errors are those
// of the checks, the transports, the handshake and the Parts they use (see the texts below).
Result<McpSession> mcp_client_session(const records::ServerConfig& confirmed, const McpSessionContext& context,
                                      std::string_view server_id, std::stop_token cancel);

// Before every request: the stored record is read again; a changed or disabled one closes the
// session (Denied "MCP configuration changed or was disabled; reconnect with confirmation"), a
// closed session or stopped service is Conflict "MCP session closed; reconnect with confirmation".
Status ensure_mcp_session_open(const McpSession& session);

// Waits for the session's request permit. Checked in this order at every wake-up: the guard
// (its transport-limit error), the caller (Cancelled), the closed signal (Conflict
// "MCP 连接已关闭；请重新确认并连接"), the free gate.
Result<RequestPermit> acquire_mcp_session_slot(const McpSession& session, std::stop_token cancel);

// After each request: the guard, the caller, then the closed signal (Other
// "MCP 连接已关闭；远端工具可能已经产生外部影响").
Status check_mcp_session_after_request(const McpSessionShared& shared, std::stop_token cancel);

// Closes the session; a stdio child is shut down and reaped (at most 3 s).
Status stop_mcp_session_child(const McpSession& session);

// Closes the session at once: the closed signal fires and a stdio child's group is killed.
void close_mcp_session(McpSessionShared& shared);

}  // namespace vlm::mcp
