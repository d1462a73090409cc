// Approvals of tool calls: the stored approval row, the waits of turns that hold a call for the
// user, and the answers the desktop window gives. The waiters' mutex is never held together with
// the database lock; which of an answer and a cancellation or expiry came first is decided under
// the waiters' mutex, so an answer reported as taken is the one that counts.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "agent/approval/questionnaire.hpp"
#include "agent/events/agent_event.hpp"
#include "core/error/app_error.hpp"
#include "core/json/record.hpp"

namespace vlm::agent {

inline constexpr std::string_view kApprovalGoneText = "审批不存在、已处理或已过期";
inline constexpr std::string_view kApprovalOtherConversationText = "审批不属于此会话";
inline constexpr std::string_view kApprovalExpiredText = "审批已过期";
inline constexpr std::string_view kUserRejectedText = "用户拒绝了此操作";
inline constexpr std::string_view kQuestionnaireToolName = "ask_user";
inline constexpr std::chrono::seconds kApprovalTimeout{1800};

struct ApprovalResponse {
  bool approved = false;
  nlohmann::json answer;  // null when none
};

// One pending wait: the conversation it belongs to, how an answer is checked, and the slot the
// answer is put in. The slot is filled under the waiters' mutex.
struct ApprovalWait {
  std::string conversation_id;
  std::optional<AnswerForm> answer_form;
  struct Slot {
    std::mutex mutex;
    std::condition_variable_any ready;
    std::optional<ApprovalResponse> response;
  };
  std::shared_ptr<Slot> slot;
};

class ApprovalWaiters {
 public:
  ApprovalWaiters() : shared_(std::make_shared<Shared>()) {}

  // Removes and returns the wait of an approval id.
  std::optional<ApprovalWait> take(std::string_view approval_id) const;
  void insert(std::string approval_id, ApprovalWait wait) const;
  std::size_t size() const;

  struct Shared {
    mutable std::mutex mutex;
    std::unordered_map<std::string, ApprovalWait> waits;
  };
  Shared& shared() const { return *shared_; }

 private:
  std::shared_ptr<Shared> shared_;
};

struct ApprovalRequest {
  std::string turn_id;
  std::string conversation_id;
  std::optional<std::string> message_id;
  std::string tool_call_id;
  std::string tool_name;
  nlohmann::json preview;
};

// Holds a tool call for the user: marks the call pending, stores the approval row, records
// "approval-request", waits for an answer, the stop token or 1800 s, stores the outcome, records
// "approval-resolved" and returns the answer (or Cancelled, Denied "审批已过期", Denied
// "用户拒绝了此操作"). Blocks the calling thread (a turn's own thread) while it waits.
Result<ApprovalResponse> await_tool_approval(const ApprovalWaiters& waiters, const EventEmitter& emitter,
                                             const ApprovalRequest& request, std::stop_token cancel,
                                             std::chrono::milliseconds timeout = kApprovalTimeout);

// Hands the user's answer to the waiting turn. NotFound "审批不存在、已处理或已过期" when no wait
// exists (unknown, answered, expired or cancelled); Denied "审批不属于此会话" keeps the wait.
Status resolve_pending_approval(const ApprovalWaiters& waiters, std::string_view conversation_id,
                                std::string_view approval_id, ApprovalResponse response);

// True when a pending approval's preview names the plan as "id" or "plan"."id".
Result<bool> has_pending_plan_approval(db::Connection& conn, std::string_view plan_id);

#ifdef VLM_TEST_BUILD
// Runs on the waiting side after it woke and before it decides; tests use it to answer at the
// moment a cancellation or expiry is being handled.
void set_approval_wake_hook(std::function<void(const std::string& approval_id)> hook);
#endif

}  // namespace vlm::agent

template <>
struct vlm::json::Record<vlm::agent::ApprovalResponse> {
  using T = vlm::agent::ApprovalResponse;
  static constexpr std::string_view name = "ApprovalResponse";
  static constexpr auto fields = std::tuple{field("approved", &T::approved),
                                            field("answer", &T::answer).default_if_absent()};
  static constexpr UnknownKeys unknown = UnknownKeys::Skip;
};
