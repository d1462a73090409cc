#include "mcp/local_server/execution.hpp"

#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>

#include "agent/approval/permission_modes.hpp"
#include "agent/store/conversations.hpp"
#include "agent/store/messages.hpp"
#include "core/json/value.hpp"
#include "core/logging/guarded.hpp"
#include "core/util/program_stop.hpp"
#include "core/util/time.hpp"
#include "core/util/uuid.hpp"
#include "storage/credential_filter/credential_filter.hpp"
#include "storage/settings/app_settings.hpp"

namespace vlm::local_mcp {

namespace {

using Json = nlohmann::json;

constexpr std::string_view kTurnPrefix = "mcp_turn";
constexpr std::string_view kCallPrefix = "mcp_call";

Status run_statement(const db::ManagerDb& db, std::string_view sql, const db::Params& params) {
  auto guard = db.lock();
  auto done = guard->execute(sql, params);
  if (!done) return fail(std::move(done.error()));
  return {};
}

Result<agent::PermissionMode> global_permission_mode(const db::ManagerDb& db) {
  auto settings = settings::load_app_settings(db);
  if (!settings) return fail(std::move(settings.error()));
  auto mode = agent::parse_permission_mode(Json(settings->permission_mode));
  if (!mode) return fail(AppError::json(mode.error().display()));
  return *mode;
}

// The records a run starts from, written together with its admission checks.
struct StartedTurn {
  std::string conversation_id;
  std::string turn_id;
  std::string call_id;
  std::string message_id;
  agent::PermissionMode mode = agent::PermissionMode::RequestApproval;
  std::shared_ptr<const agent::AgentTool> tool;
};

// The archived check, the running-turn check and the turn's first records in one transaction: a
// desktop turn admitted meanwhile in the same conversation sees this turn running, and this
// check sees that one, so only one of them starts.
Result<StartedTurn> start_turn(const ExecutionRequest& request, const std::string& conversation_id) {
  // Read before the transaction (the settings take the lock themselves); their refusals still
  // come after the conversation's.
  auto tool = agent::get_tool(*request.agent->registry, request.tool_name);
  auto mode = global_permission_mode(request.db);

  StartedTurn turn{.conversation_id = conversation_id,
                   .turn_id = util::new_prefixed_id(kTurnPrefix),
                   .call_id = util::new_prefixed_id(kCallPrefix)};
  std::string arguments_text;
  arguments_text = vlm::json::compact_text(request.arguments);
  std::vector<agent::AgentEvent> events;
  auto written = request.db.transaction(
      [&](db::Connection& conn) -> Status {
        auto conversation = agent::load_conversation(conn, conversation_id);
        if (!conversation) return fail(std::move(conversation.error()));
        if (conversation->archived) return fail(AppError::denied(std::string(kArchivedConversationText)));
        auto running = conn.query_scalar<bool>(
            "SELECT EXISTS(SELECT 1 FROM agent_turns WHERE conversation_id=?1 AND status='running')", {conversation_id});
        if (!running) return fail(std::move(running.error()));
        if (*running) return fail(AppError::conflict(std::string(kActiveTurnText)));
        if (!tool) return fail(std::move(tool.error()));
        if (!mode) return fail(std::move(mode.error()));

        const Json calls = Json::array({Json{{"id", turn.call_id},
                                             {"type", "function"},
                                             {"function", {{"name", request.tool_name}, {"arguments", arguments_text}}}}});
        auto message = agent::insert_chat_message(
            conn, conversation_id, agent::NewChatMessage{.role = "assistant", .content = "", .tool_calls = calls});
        if (!message) return fail(std::move(message.error()));
        turn.message_id = message->id;
        auto call = conn.execute(
            "INSERT INTO tool_calls (id,conversation_id,message_id,name,arguments_json,status,approval_status,started_at) "
            "VALUES (?1,?2,?3,?4,?5,'running','none',?6)",
            {turn.call_id, conversation_id, turn.message_id, request.tool_name, arguments_text, util::now_timestamp()});
        if (!call) return fail(std::move(call.error()));
        auto inserted = conn.execute(
            "INSERT INTO agent_turns(id,conversation_id,status,created_at) VALUES(?1,?2,'running',?3)",
            {turn.turn_id, conversation_id, util::now_timestamp()});
        if (!inserted) return fail(std::move(inserted.error()));
        // Both opening events go in with the turn: a turn never exists without them.
        auto opened = agent::insert_agent_event(
            conn, turn.turn_id, conversation_id, turn.message_id, "turn-start",
            {{"origin", "mcp"}, {"permissionMode", std::string(agent::permission_mode_text(*mode))}});
        if (!opened) return fail(std::move(opened.error()));
        events.push_back(std::move(*opened));
        auto tool_start = agent::insert_agent_event(conn, turn.turn_id, conversation_id, turn.message_id, "tool-start",
                                                    {{"toolCallId", turn.call_id},
                                                     {"name", request.tool_name},
                                                     {"arguments", request.arguments},
                                                     {"origin", "mcp"}});
        if (!tool_start) return fail(std::move(tool_start.error()));
        events.push_back(std::move(*tool_start));
        return {};
      },
      db::Transaction::Mode::Immediate);
  if (!written) return fail(std::move(written.error()));
  for (const auto& event : events) agent::deliver_agent_event(request.agent->events, event);
  turn.tool = std::move(*tool);
  turn.mode = *mode;
  return turn;
}

// The failure's display text without the token, bounded.
std::string failure_text(std::string_view token, const AppError& error) {
  std::string text = credential_filter::redact_secret_text(token, error.display());
  if (text.size() > kMaxErrorTextBytes) return std::string(kErrorTooLongText);
  return text;
}

}  // namespace

Result<RunResult> run_desktop_tool_call(const ExecutionRequest& request, std::stop_token run_cancel) {
  if (run_cancel.stop_requested()) return fail(AppError::cancelled());
  const std::string& token = request.handler->context()->auth.token;
  const DesktopAgent& desktop = *request.agent;

  auto conversation = request.handler->open_vlm_session(request.db, std::nullopt);
  if (!conversation) return fail(std::move(conversation.error()));
  auto started = start_turn(request, *conversation);
  if (!started) return fail(std::move(started.error()));
  const StartedTurn& turn = *started;
  const auto began = std::chrono::steady_clock::now();

  agent::ToolContext context{.caller = agent::ToolCaller::Mcp,
                             .caller_id = turn.conversation_id,
                             .services = desktop.services,
                             .cancel = run_cancel,
                             .progress = [&](const Json& progress) {
                               (void)agent::record_agent_event(desktop.events, turn.turn_id, turn.conversation_id,
                                                               std::nullopt, "tool-progress", progress);
                             }};

  std::string approval_status = "none";
  const Result<Json> outcome = [&]() -> Result<Json> {
    auto preview = turn.tool->preview(context, request.arguments);
    if (run_cancel.stop_requested()) return fail(AppError::cancelled());
    if (!preview) return fail(std::move(preview.error()));

    std::optional<agent::ApprovalResponse> response;
    switch (agent::needs_tool_approval(preview->effect, turn.mode)) {
      case agent::ApprovalNeed::Refuse: return fail(AppError::denied(std::string(kForbiddenToolOnMcpText)));
      case agent::ApprovalNeed::Run: {
        // The mode may have been tightened since the turn began; asking now would surprise the
        // client, so the call is refused and may be retried under the new mode.
        auto fresh = global_permission_mode(request.db);
        if (!fresh) return fail(std::move(fresh.error()));
        if (agent::needs_tool_approval(preview->effect, *fresh) != agent::ApprovalNeed::Run) {
          return fail(AppError::denied(std::string(kTightenedModeText)));
        }
        break;
      }
      case agent::ApprovalNeed::Ask: {
        auto shown = credential_filter::redact_mcp_result(token, preview->payload);
        if (!shown) return fail(std::move(shown.error()));
        approval_status = "denied";
        auto answered = agent::await_tool_approval(desktop.approvals, desktop.events,
                                                   agent::ApprovalRequest{turn.turn_id, turn.conversation_id,
                                                                          turn.message_id, turn.call_id, request.tool_name,
                                                                          std::move(*shown)},
                                                   run_cancel);
        if (!answered) return fail(std::move(answered.error()));
        approval_status = answered->approved ? "approved" : "rejected";
        response = std::move(*answered);
        break;
      }
    }
    if (run_cancel.stop_requested()) return fail(AppError::cancelled());
    if (preview->effect == agent::kQuestionnaireEffectClass) {
      return Json{{"answer", response ? response->answer : Json()}};
    }
    return turn.tool->execute(context, request.arguments, *preview);
  }();

  std::string status = "done";
  std::optional<std::string> error_text;
  Json result;
  if (outcome) {
    auto redacted = credential_filter::redact_mcp_result(token, *outcome);
    if (redacted) {
      result = std::move(*redacted);
    } else {
      error_text = failure_text(token, redacted.error());
      status = "error";
    }
  } else {
    error_text = failure_text(token, outcome.error());
    // A tool that failed once the program's end had cut it short failed at nothing: whatever its
    // error says (a download's hand-over that could not finish, say), the call was cancelled.
    status = outcome.error().kind() == ErrorKind::Cancelled || util::program_stopping() ? "cancelled" : "error";
  }
  if (error_text) result = Json{{"error", *error_text}};

  std::string result_text;
  result_text = vlm::json::compact_text(result);
  if (auto ok = run_statement(
          request.db,
          "UPDATE tool_calls SET status=?1,approval_status=?2,result_json=?3,error=?4,finished_at=?5 WHERE id=?6",
          {status, approval_status, result_text, error_text, util::now_timestamp(), turn.call_id});
      !ok) {
    return fail(std::move(ok.error()));
  }
  auto tool_message = agent::insert_assistant_message(request.db, turn.conversation_id, "tool", result_text, std::nullopt,
                                                      turn.call_id);
  if (!tool_message) return fail(std::move(tool_message.error()));
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
  const std::int64_t duration = elapsed.count() < 0 ? 0 : static_cast<std::int64_t>(elapsed.count());
  if (auto ok = run_statement(request.db, "UPDATE tool_calls SET duration_ms=?1 WHERE id=?2", {duration, turn.call_id});
      !ok) {
    return fail(std::move(ok.error()));
  }
  if (auto ok = run_statement(request.db, "UPDATE agent_turns SET status=?1,error=?2,finished_at=?3 WHERE id=?4",
                              {status, error_text, util::now_timestamp(), turn.turn_id});
      !ok) {
    return fail(std::move(ok.error()));
  }
  if (auto event = agent::record_agent_event(
          desktop.events, turn.turn_id, turn.conversation_id, turn.message_id, "tool-result",
          {{"toolCallId", turn.call_id}, {"name", request.tool_name}, {"status", status}, {"result", result}});
      !event) {
    return fail(std::move(event.error()));
  }
  if (auto event = agent::record_agent_event(desktop.events, turn.turn_id, turn.conversation_id, turn.message_id, "done",
                                             {{"status", status}, {"origin", "mcp"}});
      !event) {
    return fail(std::move(event.error()));
  }
  return RunResult{.value = Json{{"conversationId", turn.conversation_id},
                                 {"turnId", turn.turn_id},
                                 {"toolCallId", turn.call_id},
                                 {"result", std::move(result)},
                                 {"cancellationRequested", run_cancel.stop_requested()}},
                   .failed = status != "done"};
}

Result<RunResult> run_tool_call_with_timeout(const ExecutionRequest& request) {
  std::stop_source run_cancel;
  // The client's cancellation, the server's shutdown and the program's end stop the run at once:
  // every wait of a tool that watches its cancel (an approval, a download) ends with the program,
  // not only once the server is released after it.
  std::stop_callback on_request(request.request_cancel, [&] { run_cancel.request_stop(); });
  std::stop_callback on_shutdown(request.handler->context()->shutdown_token(), [&] { run_cancel.request_stop(); });
  std::stop_callback on_program_stop(util::program_stop(), [&] { run_cancel.request_stop(); });

  std::mutex mutex;
  std::condition_variable finished;
  std::optional<Result<RunResult>> outcome;
  auto runner = threads::start_thread("mcp tool call", [&] {
    Result<RunResult> result = run_guarded_as("mcp tool call", AppError::other(std::string(kTaskFailedText)),
                                              [&] { return run_desktop_tool_call(request, run_cancel.get_token()); });
    std::lock_guard lock(mutex);
    outcome.emplace(std::move(result));
    finished.notify_all();
  });
  if (request.tool_name != kUntimedTool) {
    std::unique_lock lock(mutex);
    if (!finished.wait_for(lock, request.agent->call_time_limit, [&] { return outcome.has_value(); })) {
      run_cancel.request_stop();
    }
  }
  // However it was stopped, the run ends through its own checks; its records are complete then.
  runner.join();
  return std::move(*outcome);
}

Result<RunResult> admit_and_run_tool_call(ExecutionRequest request) {
  const std::shared_ptr<DesktopMcpHandler> handler = request.handler;
  const std::shared_ptr<LocalServerContext> context = handler->context();
  if (!handler->running_tool().try_acquire()) return fail(AppError::conflict(std::string(kSessionBusyText)));
  if (!context->calls.try_acquire()) {
    handler->running_tool().release();
    return fail(AppError::conflict(std::string(kCallLimitText)));
  }
  // The call's answer, handed from its task to the connection that waits for it. `handed` is set
  // once the task is done with it, with an outcome or without one (a task that ended abnormally).
  struct Answer {
    std::mutex mutex;
    std::condition_variable_any changed;
    std::optional<Result<RunResult>> outcome;
    bool handed = false;
  };
  auto answer = std::make_shared<Answer>();
  const bool admitted = context->admit([&] {
    context->tracker.track();
    threads::start_thread("mcp execution", [owned = std::optional(std::move(request)), answer]() mutable {
      const auto context = owned->handler->context();
      std::optional<Result<RunResult>> outcome;
      outcome.emplace(run_guarded_as("mcp execution", AppError::other(std::string(kTaskFailedText)),
                                     [&] { return run_tool_call_with_timeout(*owned); }));
      // The slot and the call place are free before the answer leaves, so a client that calls
      // again as soon as it has its answer is not refused as busy. The tracker keeps counting
      // the call until the answer is handed over and everything the call used (the session, the
      // database, the agent) is let go: the server's end waits for the tracker, and nothing it
      // destroys then is still held here.
      owned->handler->running_tool().release();
      context->calls.release();
      owned.reset();
      {
        std::lock_guard lock(answer->mutex);
        answer->outcome = std::move(outcome);
        answer->handed = true;
      }
      answer->changed.notify_all();
      answer.reset();
      context->tracker.untrack();
    }).detach();
  });
  if (!admitted) {
    handler->running_tool().release();
    context->calls.release();
    return fail(AppError::cancelled());
  }
  std::unique_lock lock(answer->mutex);
  // Until the server's end the connection waits for the call however long it runs. The end tells
  // the call to stop and gives it the grace to answer; a call that ignores its stop is left to
  // finish on its own, holding what it uses, and the connection ends so that the server can.
  const auto handed = [&] { return answer->handed; };
  if (!answer->changed.wait(lock, context->shutdown_token(), handed) &&
      !answer->changed.wait_for(lock, kShutdownCallGrace, handed)) {
    return fail(AppError::cancelled());
  }
  if (!answer->outcome) return fail(AppError::other(std::string(kTaskFailedText)));
  return std::move(*answer->outcome);
}

}  // namespace vlm::local_mcp
