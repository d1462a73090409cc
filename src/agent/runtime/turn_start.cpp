/*
 * Admits a turn, hands it to its thread and lets it be cancelled. A start holds the running-turn
 * lock while it settles the model and permission mode, writes the user message (or cuts the
 * history back for a restart), the turn row and the start event in one transaction, and registers
 * the turn. The event is delivered and the thread spawned only after that lock is released. A
 * cancel takes the same lock and reaches the thread through the stop state the two share.
 */
#include "agent/runtime/turn_start.hpp"

#include <set>

#include "agent/store/attachments.hpp"
#include "agent/store/conversations.hpp"
#include "agent/store/messages.hpp"
#include "agent/store/restart.hpp"
#include "core/json/value.hpp"
#include "core/util/time.hpp"
#include "core/util/uuid.hpp"
#include "storage/app_locale/app_locale.hpp"
#include "storage/settings/settings_store.hpp"

namespace vlm::agent {
namespace {

struct TurnRecords {
  std::string message_id;
  // Stored inside the transaction but carried out of it, so that listeners hear of the turn only
  // once its rows are committed.
  AgentEvent event;
};

// An explicit model must be configured, while the settings' own model passes even when unlisted,
// as long as no reasoning effort is requested: without an entry there are no levels to check the
// effort against. With only "a" listed and "b" as the settings' model, an empty request runs "b",
// but a request naming "b" is refused.
Result<settings::AppSettings> choose_model(settings::AppSettings settings, const TurnRequest& request) {
  const std::string model = request.model.value_or(settings.model);
  const settings::AgentModelSettings* entry = nullptr;
  for (const auto& candidate : settings.models) {
    if (candidate.id == model) {
      entry = &candidate;
      break;
    }
  }
  if (entry) {
    if (request.reasoning_effort &&
        std::ranges::find(entry->reasoning_levels, *request.reasoning_effort) == entry->reasoning_levels.end()) {
      return fail(AppError::invalid(std::string(kEffortNotOfferedText)));
    }
  } else if (request.model) {
    return fail(AppError::invalid(std::string(kModelNotConfiguredText)));
  } else if (request.reasoning_effort) {
    return fail(AppError::invalid(std::string(kEffortNotOfferedText)));
  }
  settings.model = model;
  return settings;
}

// A final status the previous turn's task could not store is written now, so the conversation is
// not refused forever as still running.
Status write_unwritten_end(db::Connection& conn, const AgentRuntime& runtime, const std::string& conversation_id) {
  // Read without locking here: the caller already holds the running-turn mutex, and taking it
  // again would deadlock.
  auto& ends = runtime.running_turns->unwritten_ends;
  auto it = ends.find(conversation_id);
  if (it == ends.end()) return {};
  const auto& end = it->second;
  // The status condition keeps a turn that already has a final status from being overwritten. The
  // map entry stays until the caller has seen the commit succeed, so a start that fails later can
  // write it again.
  auto done = conn.execute("UPDATE agent_turns SET status=?1,error=?2,finished_at=?3 WHERE id=?4 AND status='running'",
                           {end.status, end.error, end.finished_at, end.turn_id});
  if (!done) return fail(std::move(done.error()));
  return {};
}

Result<TurnRecords> insert_turn_records(const AgentRuntime& runtime, const std::string& turn_id, const TurnRequest& request,
                                        const std::optional<RestartPoint>& restart, PermissionMode mode,
                                        const PromptOrigin& origin) {
  // Declared before the transaction, so the database lock is released only after the transaction
  // object is gone, on early returns too.
  auto guard = runtime.db.lock();
  db::Connection& conn = guard.conn();
  auto tx = db::begin_transaction(conn);
  if (!tx) return fail(std::move(tx.error()));
  const std::string& cid = request.conversation_id;
  auto archived = conn.query_scalar<bool>("SELECT archived FROM conversations WHERE id=?1", {cid});
  if (!archived) return fail(std::move(archived.error()));
  if (*archived) return fail(AppError::denied(std::string(kArchivedText)));
  // Must precede the check below, which would otherwise find the old turn's row still 'running'
  // and refuse the start.
  if (auto ok = write_unwritten_end(conn, runtime, cid); !ok) return fail(std::move(ok.error()));
  // The map was checked by the caller; this catches a 'running' row that has no entry there.
  auto running = conn.query_scalar<bool>(
      "SELECT EXISTS(SELECT 1 FROM agent_turns WHERE conversation_id=?1 AND status='running')", {cid});
  if (!running) return fail(std::move(running.error()));
  if (*running) return fail(AppError::conflict(std::string(kTurnRunningText)));

  nlohmann::json payload = nlohmann::json::object();
  std::string message_id;
  const std::vector<Attachment> attachments = request.attachments.value_or(std::vector<Attachment>{});
  if (restart) {
    std::optional<MessageEdit> edit;
    // Without an edit the request's text and attachments are not passed on. With one, the
    // attachments stay optional, so "not given" remains distinct from an empty list.
    if (restart->edit) edit = MessageEdit{request.content, request.attachments};
    auto cut = prepare_message_restart(conn, cid, restart->message_id, edit);
    if (!cut) return fail(std::move(cut.error()));
    message_id = cut->anchor_message_id;
    payload["historyThroughSeq"] = cut->event_boundary;
  } else {
    if (auto ok = validate_attachments(request.content, attachments); !ok) return fail(std::move(ok.error()));
    // Comes before the new user message is inserted, so the filled-in tool results stand ahead of
    // it in row order.
    if (auto ok = repair_orphan_tool_calls(conn, cid); !ok) return fail(std::move(ok.error()));
    auto stored = insert_chat_message(
        conn, cid, NewChatMessage{.role = "user", .content = request.content, .attachments = attachments});
    if (!stored) return fail(std::move(stored.error()));
    message_id = stored->id;
    auto origin_set = conn.execute("UPDATE messages SET origin_json=?1 WHERE id=?2",
                                   {build_origin_json(origin, request.content), message_id});
    if (!origin_set) return fail(std::move(origin_set.error()));
  }
  auto inserted = conn.execute("INSERT INTO agent_turns (id,conversation_id,status,created_at) VALUES (?1,?2,'running',?3)",
                               {turn_id, cid, util::now_timestamp()});
  if (!inserted) return fail(std::move(inserted.error()));
  payload["permissionMode"] = std::string(permission_mode_text(mode));
  auto event = insert_agent_event(conn, turn_id, cid, message_id, "turn-start", payload);
  if (!event) return fail(std::move(event.error()));
  if (auto ok = tx->commit(); !ok) return fail(std::move(ok.error()));
  return TurnRecords{std::move(message_id), std::move(*event)};
}

}  // namespace

Status repair_orphan_tool_calls(db::Connection& conn, std::string_view conversation_id) {
  struct Row {
    std::optional<std::string> tool_calls;
    std::optional<std::string> tool_call_id;
  };
  auto rows = conn.query_all(
      "SELECT tool_calls_json,tool_call_id FROM messages WHERE conversation_id=?1 AND (tool_calls_json IS NOT NULL OR "
      "tool_call_id IS NOT NULL) ORDER BY rowid",
      {std::string(conversation_id)}, [](const db::Row& row) -> Result<Row> {
        auto calls = row.get<std::optional<std::string>>(0);
        auto id = row.get<std::optional<std::string>>(1);
        if (!calls) return fail(calls.error());
        if (!id) return fail(id.error());
        return Row{std::move(*calls), std::move(*id)};
      });
  if (!rows) return fail(std::move(rows.error()));
  // Filled in row order, because an id can recur: called, answered and called again, it must end
  // up open. Being a set, it yields one result per id, in id order rather than call order.
  std::set<std::string> open;
  for (const auto& row : *rows) {
    if (row.tool_calls) {
      auto value = json::read_json_value(*row.tool_calls);
      if (!value) return fail(AppError::json(value.error().display()));
      if (value->is_array()) {
        for (const auto& call : *value) {
          // The contains test must come first, since reading an absent key of a const JSON object
          // is undefined.
          if (call.is_object() && call.contains("id") && call["id"].is_string()) open.insert(call["id"].get<std::string>());
        }
      }
    }
    if (row.tool_call_id) open.erase(*row.tool_call_id);
  }
  for (const auto& id : open) {
    auto stored = insert_chat_message(
        conn, conversation_id,
        NewChatMessage{.role = "tool", .content = std::string(kOrphanToolResult), .tool_call_id = id});
    if (!stored) return fail(std::move(stored.error()));
  }
  return {};
}

Result<std::string> begin_agent_turn(const AgentRuntime& runtime, const TurnRequest& request,
                                     const std::optional<RestartPoint>& restart, const PromptOrigin& origin) {
  // Held from this check until the turn is registered, so two starts for one conversation cannot
  // both pass. The database is locked inside it, never the other way round.
  std::unique_lock turns_lock(runtime.running_turns->mutex);
  if (runtime.running_turns->by_conversation.contains(request.conversation_id)) {
    return fail(AppError::conflict(std::string(kTurnRunningText)));
  }
  auto loaded = settings::load_app_settings(runtime.db);
  if (!loaded) return fail(std::move(loaded.error()));
  auto turn_settings = choose_model(std::move(*loaded), request);
  if (!turn_settings) return fail(std::move(turn_settings.error()));

  auto stored_mode = settings::get_setting(runtime.db, conversation_permission_key(request.conversation_id));
  if (!stored_mode) return fail(std::move(stored_mode.error()));
  // The conversation's stored mode wins over the app-wide one, and the request's over both. The
  // stored value is decoded even when the request overrides it, so a malformed one still fails the
  // start.
  const nlohmann::json mode_value = *stored_mode ? **stored_mode : nlohmann::json(turn_settings->permission_mode);
  auto decoded = parse_permission_mode(mode_value);
  if (!decoded) return fail(AppError::json(decoded.error().display()));
  const PermissionMode mode = request.permission_mode.value_or(*decoded);

  const std::string turn_id = util::new_compact_prefixed_id(kTurnPrefix);
  // Copies of a stop source share one state: the map's copy, the thread list's copy and the turn's
  // token all see the same request.
  std::stop_source cancel;
  auto records = insert_turn_records(runtime, turn_id, request, restart, mode, origin);
  if (!records) return fail(std::move(records.error()));
  // Registered only after the commit, so a failed start leaves no entry behind that would block
  // the conversation.
  runtime.running_turns->by_conversation[request.conversation_id] = RunningTurn{turn_id, cancel};
  runtime.running_turns->unwritten_ends.erase(request.conversation_id);
  // Released before delivery, so an event receiver may itself cancel the turn. Such an early
  // cancel is not lost, as the token already carries it when the thread starts.
  turns_lock.unlock();

  deliver_agent_event(runtime.event_emitter, records->event);
  TurnInputs inputs{.request = request,
                    .settings = std::move(*turn_settings),
                    .turn_id = turn_id,
                    .cancel = cancel.get_token(),
                    .user_message_id = records->message_id,
                    .permission_mode = mode,
                    .locale = {}};
  // The turn's copy leaves out the thread list, which owns the thread and must not be owned by it.
  AgentRuntime turn_runtime = runtime;
  // Were the list shared, the turn could drop the last reference and its thread would wait for
  // itself. Code run by the turn therefore finds this pointer null.
  turn_runtime.turn_threads.reset();
  runtime.turn_threads->spawn(cancel, [turn_runtime = std::move(turn_runtime), inputs = std::move(inputs)]() mutable {
    run_agent_turn(turn_runtime, std::move(inputs));
  });
  return turn_id;
}

// Starts a turn from an existing message and returns the conversation's id, not the turn's,
// without waiting for the turn to end.
Result<std::string> start_turn_blocking(const AgentRuntime& runtime, const TurnRequest& request, std::string message_id,
                                        bool edit) {
  std::string conversation_id = request.conversation_id;
  auto started = begin_agent_turn(runtime, request, RestartPoint{std::move(message_id), edit}, UserOrigin{});
  if (!started) return fail(std::move(started.error()));
  return conversation_id;
}

Status cancel_agent_turn(const AgentRuntime& runtime, std::string_view conversation_id, std::string_view turn_id) {
  std::lock_guard lock(runtime.running_turns->mutex);
  auto it = runtime.running_turns->by_conversation.find(std::string(conversation_id));
  if (it == runtime.running_turns->by_conversation.end()) return fail(AppError::not_found("无正在运行的任务"));
  // Keeps a late cancel meant for an ended turn from stopping the conversation's next one.
  if (it->second.turn_id != turn_id) return fail(AppError::conflict("任务 ID 不匹配"));
  // Only asks: the entry stays in the map, and a repeated cancel succeeds too. Stop callbacks run
  // on this thread with the mutex held, so none may take the running-turn lock.
  it->second.cancel.request_stop();
  return {};
}

}  // namespace vlm::agent
