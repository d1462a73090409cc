// One request over a live session: sent through the session's peer, then waited for while three
// signals may end the wait first, tested in this fixed order at every wake-up: the connection's
// frame guard, the caller's cancellation, the session's closed signal. An optional time-out
// bounds the request. Nothing is ever resent; a request given up is abandoned on the peer. Runs
// on the caller's thread and holds no lock; the caller holds the session's request permit.
#pragma once

#include <chrono>
#include <optional>
#include <stop_token>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/error/app_error.hpp"
#include "mcp/budget/frame_guard.hpp"
#include "mcp/budget/service_error.hpp"
#include "mcp/client/peer.hpp"

namespace vlm::mcp {

struct McpSessionShared;

inline constexpr std::string_view kRequestTimedOutText = "MCP request timed out; external effects may already have occurred";

// How a wait for a reply ended.
enum class ReplyWait : std::uint8_t { Reply, Guard, Cancelled, Closed, Deadline };

// Waits until the reply is there or a signal fires. Signals (a null guard, or a token that can
// never stop, is left out) win over a reply that is ready at the same wake-up.
ReplyWait wait_for_reply(PendingReply& pending, const FrameBudgetGuard* guard, std::stop_token cancel,
                         std::stop_token closed, std::optional<std::chrono::steady_clock::time_point> deadline);

// The error a request machinery failure becomes (the remote side's own text is never shown).
McpServiceError service_error_of(const TransportFailure& failure);

// Sends `method` with `params` and returns the reply's result member. Errors: the guard's
// transport-limit text (Invalid), Cancelled, Other "MCP 连接已关闭；远端工具可能已经产生外部影响",
// Other "MCP request timed out; external effects may already have occurred", or what
// map_mcp_service_error makes of a failed request; any error but Cancelled or the closed text
// becomes the guard text when the guard has fired by then.
Result<nlohmann::json> run_session_request(McpSessionShared& shared, std::stop_token cancel,
                                           std::optional<std::chrono::milliseconds> timeout, std::string_view method,
                                           nlohmann::json params);

}  // namespace vlm::mcp
