/*
 * Holds a turn's thread on a tool call until the user answers, the stop token fires or time runs
 * out. await_tool_approval stores a pending row, registers a wait and announces it;
 * resolve_pending_approval finds the wait by id, checks the answer, puts it in the slot and wakes
 * the thread. Whoever removes the map entry under the waiters' mutex settles which side came
 * first. The waiting side then stores the status, where a row that has already left 'pending'
 * overrules the answer.
 */
#include "agent/approval/approvals.hpp"

#include "core/json/value.hpp"
#include "core/platform/memory_status.hpp"
#include "core/util/time.hpp"
#include "core/util/uuid.hpp"

namespace vlm::agent {
namespace {

#ifdef VLM_TEST_BUILD
std::mutex g_hook_mutex;
std::function<void(const std::string&)> g_wake_hook;

// The hook is copied under the mutex and called after its release, so a hook may itself call
// set_approval_wake_hook without deadlock.
void run_wake_hook(const std::string& approval_id) {
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard lock(g_hook_mutex);
    hook = g_wake_hook;
  }
  if (hook) hook(approval_id);
}
#else
void run_wake_hook(const std::string&) {}
#endif

Status run(const db::ManagerDb& db, std::string_view sql, const db::Params& params) {
  auto guard = db.lock();
  auto done = guard->execute(sql, params);
  if (!done) return fail(std::move(done.error()));
  return {};
}

enum class WaitEnd { Answered, Cancelled, Expired };

}  // namespace

#ifdef VLM_TEST_BUILD
void set_approval_wake_hook(std::function<void(const std::string& approval_id)> hook) {
  std::lock_guard lock(g_hook_mutex);
  g_wake_hook = std::move(hook);
}
#endif

// Copies of ApprovalWaiters share one map through shared_, which is why const methods can change
// it. A second take of the same id returns nullopt.
std::optional<ApprovalWait> ApprovalWaiters::take(std::string_view approval_id) const {
  std::lock_guard lock(shared_->mutex);
  auto it = shared_->waits.find(std::string(approval_id));
  if (it == shared_->waits.end()) return std::nullopt;
  ApprovalWait wait = std::move(it->second);
  shared_->waits.erase(it);
  return wait;
}

void ApprovalWaiters::insert(std::string approval_id, ApprovalWait wait) const {
  std::lock_guard lock(shared_->mutex);
  shared_->waits.insert_or_assign(std::move(approval_id), std::move(wait));
}

std::size_t ApprovalWaiters::size() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->waits.size();
}

Result<ApprovalResponse> await_tool_approval(const ApprovalWaiters& waiters, const EventEmitter& emitter,
                                             const ApprovalRequest& request, std::stop_token cancel,
                                             std::chrono::milliseconds timeout) {
  const db::ManagerDb& db = emitter.db;
  if (auto ok = run(db, "UPDATE tool_calls SET approval_status='pending' WHERE id=?1", {request.tool_call_id}); !ok) {
    return fail(std::move(ok.error()));
  }
  const std::string approval_id = util::new_compact_prefixed_id("approval");
  std::string preview_text;
  json::write_compact(request.preview, preview_text);
  if (auto ok = run(db,
                    "INSERT INTO approvals (id,conversation_id,tool_call_id,kind,title,payload_json,status,created_at) "
                    "VALUES (?1,?2,?3,'tool',?4,?5,'pending',?6)",
                    {approval_id, request.conversation_id, request.tool_call_id, request.tool_name, preview_text,
                     util::now_timestamp()});
      !ok) {
    return fail(std::move(ok.error()));
  }
  const bool questionnaire = request.tool_name == kQuestionnaireToolName;
  auto slot = std::make_shared<ApprovalWait::Slot>();
  // Registered before the event goes out: an answer sent as soon as the request is seen must find
  // the wait, or it would get NotFound. Only the questionnaire gets an answer form; answers for
  // other tools are passed on unchecked.
  waiters.insert(
      approval_id,
      ApprovalWait{.conversation_id = request.conversation_id,
                   .answer_form = questionnaire ? std::optional(answer_form_from_preview(request.preview)) : std::nullopt,
                   .slot = slot});
  nlohmann::json request_payload = {{"approvalId", approval_id},
                                    {"toolCallId", request.tool_call_id},
                                    {"title", request.tool_name},
                                    {"preview", request.preview}};
  if (auto event = record_agent_event(emitter, request.turn_id, request.conversation_id, request.message_id,
                                      "approval-request", request_payload);
      !event) {
    // This thread will not wait after all, so the entry goes and a late answer gets NotFound
    // instead of being accepted.
    waiters.take(approval_id);
    return fail(std::move(event.error()));
  }

  const auto deadline = std::chrono::steady_clock::now() + timeout;
  {
    std::unique_lock lock(slot->mutex);
    // The predicate is tested before sleeping, so an answer that came in earlier ends the wait at
    // once. The result is ignored because an answer can still arrive between waking and the check
    // below.
    slot->ready.wait_until(lock, cancel, deadline, [&] { return slot->response.has_value(); });
  }
  run_wake_hook(approval_id);

  // Decided under the waiters' mutex: while the wait is still registered no answer was taken, and
  // removing it makes every later answer NotFound; once an answer took it, that answer counts.
  WaitEnd end = WaitEnd::Answered;
  std::optional<ApprovalResponse> response;
  {
    std::lock_guard lock(waiters.shared().mutex);
    auto& waits = waiters.shared().waits;
    if (auto it = waits.find(approval_id); it != waits.end()) {
      waits.erase(it);
      // When the stop token fired and the deadline passed as well, cancellation wins.
      end = cancel.stop_requested() ? WaitEnd::Cancelled : WaitEnd::Expired;
    }
  }
  if (end == WaitEnd::Answered) {
    std::lock_guard lock(slot->mutex);
    // resolve_pending_approval fills the slot before it lets go of the waiters' mutex, so a wait
    // it removed already has its response here.
    response = slot->response;
    if (!response) end = WaitEnd::Cancelled;  // taken without an answer: nothing to honour
  }

  // An expiry is stored as 'cancelled' too; the returned error tells the two apart.
  std::string status = end == WaitEnd::Answered ? (response->approved ? "approved" : "rejected") : "cancelled";
  // Only a row that is still pending takes this outcome; a status another writer set first (a
  // released plan rejects it) decides instead, and the tool does not run.
  bool overridden = false;
  {
    // One guard covers the update and the read, so no other holder of the lock can change the row
    // between them. Example: the user approved but the row already says 'rejected'; 0 rows change,
    // status becomes 'rejected', overridden is true and the call is denied.
    auto guard = db.lock();
    auto changed = guard->execute("UPDATE approvals SET status=?1,resolved_at=?2 WHERE id=?3 AND status='pending'",
                                  {status, util::now_timestamp(), approval_id});
    if (!changed) return fail(std::move(changed.error()));
    if (*changed == 0) {
      auto stored = guard->query_scalar<std::string>("SELECT status FROM approvals WHERE id=?1", {approval_id});
      if (!stored) return fail(std::move(stored.error()));
      overridden = *stored != status;
      status = *stored;
    }
  }
  if (auto event = record_agent_event(emitter, request.turn_id, request.conversation_id, request.message_id,
                                      "approval-resolved", {{"approvalId", approval_id}, {"status", status}});
      !event) {
    return fail(std::move(event.error()));
  }
  if (overridden) {
    if (status == "rejected") return fail(AppError::denied(std::string(kUserRejectedText)));
    return fail(AppError::cancelled());
  }
  if (end == WaitEnd::Cancelled) return fail(AppError::cancelled());
  if (end == WaitEnd::Expired) return fail(AppError::denied(std::string(kApprovalExpiredText)));
  // A declined questionnaire is not an error: its response goes back with approved false, and the
  // call is marked 'rejected'.
  if (!response->approved && !questionnaire) return fail(AppError::denied(std::string(kUserRejectedText)));
  if (auto ok = run(db, "UPDATE tool_calls SET approval_status=?1 WHERE id=?2",
                    {std::string(response->approved ? "approved" : "rejected"), request.tool_call_id});
      !ok) {
    return fail(std::move(ok.error()));
  }
  return std::move(*response);
}

Status resolve_pending_approval(const ApprovalWaiters& waiters, std::string_view conversation_id,
                                std::string_view approval_id, ApprovalResponse response) {
  std::lock_guard lock(waiters.shared().mutex);
  auto& waits = waiters.shared().waits;
  auto it = waits.find(std::string(approval_id));
  if (it == waits.end()) return fail(AppError::not_found(std::string(kApprovalGoneText)));
  if (it->second.conversation_id != conversation_id) {
    return fail(AppError::denied(std::string(kApprovalOtherConversationText)));
  }
  // The check runs while the wait is still registered, so an invalid answer leaves it in place and
  // the user can answer again.
  if (it->second.answer_form) {
    if (response.approved) {
      auto normalised = validate_questionnaire_answer(*it->second.answer_form, response.answer,
                                                      platform::memory_budget(kFallbackAnswerLimit));
      if (!normalised) return fail(std::move(normalised.error()));
      response.answer = std::move(*normalised);
    } else {
      response.answer = nullptr;
    }
  }
  // The waiters' mutex stays held until the slot is filled; released earlier, the waiting side
  // could find the entry gone and the response empty, and take that for a cancellation. Locks nest
  // as waiters, then slot, so code holding a slot's mutex must not take the waiters' mutex.
  auto slot = it->second.slot;
  waits.erase(it);
  {
    std::lock_guard slot_lock(slot->mutex);
    slot->response = std::move(response);
  }
  slot->ready.notify_all();
  return {};
}

// Searches the preview that await_tool_approval stored as payload_json. It takes no lock itself;
// the caller supplies the connection.
Result<bool> has_pending_plan_approval(db::Connection& conn, std::string_view plan_id) {
  return conn.query_scalar<bool>(
      "SELECT EXISTS(SELECT 1 FROM approvals WHERE status='pending' AND (json_extract(payload_json,'$.id')=?1 "
      "OR json_extract(payload_json,'$.plan.id')=?1))",
      {std::string(plan_id)});
}

}  // namespace vlm::agent
