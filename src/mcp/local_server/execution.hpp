// Running an exported agent tool for an outside MCP host: admission under the session's single
// running-tool slot and the server's call limit, the execution task with its time limit, and the
// run itself as a one-call agent turn in the session's conversation. Approvals are asked in the
// desktop and answered only there. Touches manager.db and whatever the tool touches.
#pragma once

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error/app_error.hpp"
#include "mcp/local_server/desktop_agent.hpp"
#include "mcp/local_server/sessions.hpp"
#include "storage/db/manager_db.hpp"

namespace vlm::local_mcp {

inline constexpr std::string_view kSessionBusyText = "This MCP session already has a running tool";
inline constexpr std::string_view kCallLimitText = "Desktop MCP call limit reached";
inline constexpr std::string_view kTaskFailedText = "Desktop MCP execution task failed";
inline constexpr std::string_view kActiveTurnText = "Conversation already has an active Agent turn";
inline constexpr std::string_view kArchivedConversationText = "Restore this conversation before running tools";
inline constexpr std::string_view kForbiddenToolOnMcpText = "Forbidden tools cannot run";
inline constexpr std::string_view kTightenedModeText = "全局权限已收紧，请按新设置重试工具以请求审批";
inline constexpr std::string_view kErrorTooLongText = "Desktop tool failed; details exceeded limit";
inline constexpr std::size_t kMaxErrorTextBytes = 16'384;
// How long the server's end waits for its calls to answer once it has told them to stop.
inline constexpr std::chrono::seconds kShutdownCallGrace{5};

// What a run answers: {"conversationId","turnId","toolCallId","result","cancellationRequested"},
// failed when the turn ended "error" or "cancelled".
struct RunResult {
  nlohmann::json value;
  bool failed = false;
};

struct ExecutionRequest {
  std::string tool_name;
  nlohmann::json arguments;
  std::shared_ptr<DesktopMcpHandler> handler;
  db::ManagerDb db;
  std::shared_ptr<const DesktopAgent> agent;
  // Fires when the client cancels this request.
  std::stop_token request_cancel;
};

// The run proper. Before its turn exists a failure is the returned error and nothing stays
// written; afterwards every failure becomes the tool's {"error": text} and the records are
// completed, so only a failure while storing the outcome is returned as an error.
Result<RunResult> run_desktop_tool_call(const ExecutionRequest& request, std::stop_token run_cancel);

// The task body: the run under the time limit (none for the dependency graph tool), stopped early
// when the request is cancelled or the server shuts down; always waits for the run to end.
Result<RunResult> run_tool_call_with_timeout(const ExecutionRequest& request);

// Takes the session's slot and a place under the call limit without waiting, starts the task
// (counted by the server's call tracker while it runs) and waits for its outcome; once the server
// shuts down, for kShutdownCallGrace at most (then the call is answered as cancelled). The task
// runs to its end even when nobody waits any more.
Result<RunResult> admit_and_run_tool_call(ExecutionRequest request);

}  // namespace vlm::local_mcp
