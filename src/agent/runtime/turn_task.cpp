/*
 * Carries one admitted turn from its loop to its stored end. The loop's Status is folded into
 * done, cancelled or error; that goes to the agent_turns row first, then into the closing events.
 * The conversation stays registered in running_turns until the "done" event has been tried, so a
 * new turn cannot overlap the end of this one.
 */
#include "agent/runtime/turn_start.hpp"

#include <thread>

#include "core/logging/guarded.hpp"
#include "core/util/time.hpp"
#include "storage/app_locale/agent_status_texts.hpp"
#include "storage/app_locale/app_locale.hpp"

namespace vlm::agent {
namespace {

// The final status update is retried a few times: a row left 'running' would refuse every later
// turn of the conversation until the next start.
constexpr int kFinalUpdateAttempts = 3;
constexpr std::chrono::milliseconds kFinalUpdatePause{50};

}  // namespace

void run_agent_turn(const AgentRuntime& runtime, TurnInputs inputs) {
  inputs.locale = app_locale::read_app_locale_locked(runtime.db);
  const auto& texts = app_locale::agent_status_texts(inputs.locale);
  const std::string& conversation_id = inputs.request.conversation_id;
  std::string last_message_id = inputs.user_message_id;

  // A loop that ends abnormally ends the turn with its error; the conversation stays usable.
  Status outcome = runtime.turn_loop
                       ? run_guarded("agent turn loop", [&] { return runtime.turn_loop(runtime, inputs, last_message_id); })
                       : Status(fail(AppError::other("agent turn loop missing")));
  std::string status = "done";
  std::optional<std::string> error;
  if (!outcome) {
    if (outcome.error().kind() == ErrorKind::Cancelled) {
      status = "cancelled";
    } else {
      status = "error";
      error = outcome.error().display();
    }
  }

  const std::string finished_at = util::now_timestamp();
  bool written = false;
  // Three failures sleep 0 + 50 + 50 ms. The pause comes before the lock is taken, so the database
  // is free between attempts.
  for (int attempt = 0; attempt < kFinalUpdateAttempts && !written; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(kFinalUpdatePause);
    auto guard = runtime.db.lock();
    written = guard
                  ->execute("UPDATE agent_turns SET status=?1,error=?2,finished_at=?3 WHERE id=?4",
                            {status, error, finished_at, inputs.turn_id})
                  .has_value();
  }
  // `error` is set in the same branch as this status, so it holds a value here.
  if (status == "error") {
    (void)record_agent_event(runtime.event_emitter, inputs.turn_id, conversation_id, last_message_id, "error",
                             {{"message", *error}});
  }
  nlohmann::json payload = {{"status", status}};
  if (status == "cancelled") payload["reason"] = std::string(texts.cancelled);

  // Starts as a failure, so nothing is delivered below unless the insert replaces it.
  Result<AgentEvent> done = fail(AppError::other("not stored"));
  {
    // The running-turns mutex is taken before the database lock. Storing "done" and erasing the
    // entry under one hold means that whoever takes the mutex next finds both steps finished.
    std::lock_guard turns_lock(runtime.running_turns->mutex);
    {
      auto guard = runtime.db.lock();
      done = insert_agent_event(guard.conn(), inputs.turn_id, conversation_id, std::nullopt, "done", payload);
    }
    runtime.running_turns->by_conversation.erase(conversation_id);
    if (!written) {
      runtime.running_turns->unwritten_ends[conversation_id] = UnwrittenTurnEnd{inputs.turn_id, status, error, finished_at};
    }
  }
  // Delivered after both locks are released, so receivers do not run under them.
  if (done) deliver_agent_event(runtime.event_emitter, *done);
}

}  // namespace vlm::agent
