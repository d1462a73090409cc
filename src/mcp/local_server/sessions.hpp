// Our MCP layer over streamable HTTP: sessions keyed by Mcp-Session-Id (at most 32), JSON-RPC
// requests answered as JSON or as one event-stream message, notifications accepted, DELETE ending
// a session. A session that sees no request for kSessionIdleLimit ends by itself, so hosts that
// crash or never say goodbye cannot use up the sessions; its host is answered 404 and starts a
// new one. Serves tools only: the two connection tools and the exported agent tools.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error/app_error.hpp"
#include "mcp/local_server/context.hpp"
#include "storage/db/manager_db.hpp"

namespace vlm::agent {
class ToolRegistry;
}

namespace vlm::local_mcp {

struct DesktopAgent;

inline constexpr std::string_view kDeclaredProtocolVersion = "2025-11-25";
inline constexpr std::string_view kServerName = "velmora-desktop";
inline constexpr std::size_t kMaxArgumentBytes = 262'144;
inline constexpr std::size_t kMaxAnswerBytes = 1'048'576;
inline constexpr std::string_view kDefaultSessionTitle = "MCP session";
// How long a session may go without a request before it ends and frees its place.
inline constexpr std::chrono::minutes kSessionIdleLimit{10};

#ifdef VLM_TEST_BUILD
// Moves the sessions' clock forward, as if that much time had passed for every session.
void advance_session_clock_for_tests(std::chrono::steady_clock::duration by);
#endif

struct McpHttpRequest {
  std::string method;
  std::string host;
  std::string accept;
  std::optional<std::string> session_id;
  std::string body;
};

struct McpHttpResponse {
  int status = 200;
  std::string content_type;
  std::string body;
  std::optional<std::string> session_id;
};

// What the MCP sessions reach of the program.
struct DesktopTools {
  db::ManagerDb db;
  std::shared_ptr<const DesktopAgent> agent;
};

// One MCP session: its connection conversation and its single running-tool slot. The session's
// place under the session limit goes back when the last holder lets go of it.
class DesktopMcpHandler {
 public:
  explicit DesktopMcpHandler(std::shared_ptr<LocalServerContext> context);
  ~DesktopMcpHandler();
  DesktopMcpHandler(const DesktopMcpHandler&) = delete;
  DesktopMcpHandler& operator=(const DesktopMcpHandler&) = delete;

  const std::shared_ptr<LocalServerContext>& context() const { return context_; }
  TrySemaphore& running_tool() { return running_tool_; }

  // The session's conversation, created on first need with `title` (or "MCP session").
  Result<std::string> open_vlm_session(const db::ManagerDb& db, const std::optional<std::string>& title);

  // The cancellation of a request in progress, keyed by its JSON-RPC id; a client's
  // "notifications/cancelled" fires it.
  std::stop_token begin_request(const std::string& key);
  void end_request(const std::string& key);
  void cancel_request(const std::string& key);

 private:
  std::shared_ptr<LocalServerContext> context_;
  std::mutex conversation_mutex_;
  std::optional<std::string> conversation_id_;
  TrySemaphore running_tool_{1};
  std::mutex requests_mutex_;
  std::unordered_map<std::string, std::stop_source> requests_;
};

// The tool list: vlm_session, vlm_events, then the exported agent tools that pass the checks.
nlohmann::json build_desktop_mcp_tools(const agent::ToolRegistry& registry, std::string_view token);

// A tools/call answer for an outcome: the value (redacted) marked failed or not, or an error's
// {"error": display} marked failed. A value over 1 MiB of JSON comes back as an error whose text
// is "Desktop MCP result withheld", which the caller answers as JSON-RPC error -32603.
Result<nlohmann::json> convert_tool_outcome(std::string_view token, Result<nlohmann::json> outcome, bool failed);

class McpSessions {
 public:
  // `address` is the only Host value accepted ("127.0.0.1:<port>").
  McpSessions(std::shared_ptr<LocalServerContext> context, std::string address, DesktopTools tools);
  McpHttpResponse handle(const McpHttpRequest& request);

  // The program's own agent holds its session for as long as the server runs: it never idles out.
  void keep_open(const std::string& session_id);

 private:
  struct SessionEntry {
    std::shared_ptr<DesktopMcpHandler> handler;
    std::chrono::steady_clock::time_point last_request;
    std::size_t requests_in_flight = 0;
    bool kept_open = false;
  };
  // The session of a request, counted as in use until finish_request; none when it is unknown
  // or has ended.
  std::shared_ptr<DesktopMcpHandler> begin_request(const std::string& session_id);
  void finish_request(const std::string& session_id);
  // Ends every session idle past the limit; what they held is handed back to the caller, who
  // lets go of it outside the lock.
  std::vector<std::shared_ptr<DesktopMcpHandler>> end_idle_sessions_locked(std::chrono::steady_clock::time_point now);

  McpHttpResponse answer(const McpHttpRequest& request, const nlohmann::json& message,
                         std::optional<std::string> new_session);
  nlohmann::json dispatch(const std::shared_ptr<DesktopMcpHandler>& session, const nlohmann::json& message);
  // The call's outcome: a value with its failed flag, or an error.
  Result<std::pair<nlohmann::json, bool>> call_tool(const std::shared_ptr<DesktopMcpHandler>& session,
                                                    const std::string& name, const nlohmann::json& arguments,
                                                    std::stop_token cancel);

  std::shared_ptr<LocalServerContext> context_;
  std::string address_;
  DesktopTools tools_;
  std::mutex mutex_;
  std::unordered_map<std::string, SessionEntry> sessions_;
};

}  // namespace vlm::local_mcp
