/*
 * Sends one request through the session's peer and blocks until a reply, a stop signal or the
 * deadline ends the wait. Stop callbacks only wake the waiter; the loop in wait_for_reply then
 * reads the tokens itself and picks the reason, which run_session_request turns into a result or
 * an error.
 */
#include "mcp/client/request.hpp"

#include <functional>
#include <vector>

#include <nlohmann/json.hpp>

#include "mcp/client/session.hpp"

namespace vlm::mcp {
namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

ReplyWait wait_for_reply(PendingReply& pending, const FrameBudgetGuard* guard, std::stop_token cancel,
                         std::stop_token closed, std::optional<Clock::time_point> deadline) {
  auto wake = [&pending] { pending.wake(); };
  std::vector<std::unique_ptr<std::stop_callback<std::function<void()>>>> callbacks;
  std::stop_token exceeded = guard ? guard->exceeded_token() : std::stop_token{};
  for (const std::stop_token* token : {&exceeded, &cancel, &closed}) {
    if (token->stop_possible()) {
      // A token that is already stopped runs wake inside this constructor, and wake locks
      // pending.mutex(), so registration has to finish before the lock below is taken.
      callbacks.push_back(std::make_unique<std::stop_callback<std::function<void()>>>(*token, std::function<void()>(wake)));
    }
  }
  // Declared after callbacks so that it is released first. Destroying a stop_callback waits for a
  // running wake, which would never get the mutex if this thread still held it.
  std::unique_lock lock(pending.mutex());
  while (true) {
    if (exceeded.stop_requested()) return ReplyWait::Guard;
    if (cancel.stop_requested()) return ReplyWait::Cancelled;
    if (closed.stop_requested()) return ReplyWait::Closed;
    if (pending.outcome()) return ReplyWait::Reply;
    if (deadline) {
      // Tested after the outcome, so a reply that is present at wake-up counts even when the
      // deadline has passed.
      if (Clock::now() >= *deadline) return ReplyWait::Deadline;
      pending.changed().wait_until(lock, *deadline);
    } else {
      pending.changed().wait(lock);
    }
  }
}

// The description is dropped, and Closed, Lost and UnexpectedResponse all become Other.
McpServiceError service_error_of(const TransportFailure& failure) {
  switch (failure.kind) {
    case TransportFailure::Kind::MemoryBudget: return McpServiceError{McpServiceError::Kind::MemoryBudget, 0};
    case TransportFailure::Kind::ResponseTooLarge:
      return McpServiceError{McpServiceError::Kind::ResponseTooLarge, failure.limit};
    default: return McpServiceError{McpServiceError::Kind::Other, 0};
  }
}

Result<nlohmann::json> run_session_request(McpSessionShared& shared, std::stop_token cancel,
                                           std::optional<std::chrono::milliseconds> timeout, std::string_view method,
                                           nlohmann::json params) {
  const FrameBudgetGuard& guard = *shared.guard;
  // Signals already set end the request before anything is sent.
  if (guard.exceeded()) return fail(mcp_transport_limit_error(guard));
  if (cancel.stop_requested()) return fail(AppError::cancelled());
  if (shared.closed()) return fail(AppError::other(std::string(kSessionClosedDuringRequestText)));

  std::optional<Clock::time_point> deadline;
  // Taken before the send, so a slow send uses up the time-out: with 30 s allowed and 5 s spent
  // sending, 25 s remain for the reply.
  if (timeout) deadline = Clock::now() + *timeout;
  auto pending = shared.peer->start_request(method, std::move(params));
  const ReplyWait end = wait_for_reply(*pending, &guard, cancel, shared.closed_token(), deadline);

  // The guard may fire after the wait has ended, so it is asked once more and its error replaces
  // the one given.
  auto request_error = [&](AppError error) -> Result<nlohmann::json> {
    if (guard.exceeded()) return fail(mcp_transport_limit_error(guard));
    return fail(std::move(error));
  };
  switch (end) {
    case ReplyWait::Guard: shared.peer->abandon(*pending); return fail(mcp_transport_limit_error(guard));
    case ReplyWait::Cancelled: shared.peer->abandon(*pending); return fail(AppError::cancelled());
    case ReplyWait::Closed:
      shared.peer->abandon(*pending);
      return fail(AppError::other(std::string(kSessionClosedDuringRequestText)));
    case ReplyWait::Deadline:
      shared.peer->abandon(*pending);
      return request_error(AppError::other(std::string(kRequestTimedOutText)));
    case ReplyWait::Reply: break;
  }
  std::lock_guard lock(pending->mutex());
  // ReplyWait::Reply is returned only once an outcome is set, and finish never replaces it, so the
  // optional holds a value.
  const RequestOutcome& outcome = *pending->outcome();
  switch (outcome.kind) {
    case RequestOutcome::Kind::Result: return *outcome.value;
    // The server's error object is not read; a default service error stands in for it.
    case RequestOutcome::Kind::RemoteError: return request_error(map_mcp_service_error(McpServiceError{}));
    case RequestOutcome::Kind::Failed: break;
  }
  // The request went out and its connection closed under it: the server may have acted on it.
  if (outcome.failure.kind == TransportFailure::Kind::Lost) {
    return request_error(AppError::other(std::string(kSessionClosedDuringRequestText)));
  }
  return request_error(map_mcp_service_error(service_error_of(outcome.failure)));
}

}  // namespace vlm::mcp
