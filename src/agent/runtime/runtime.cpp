/*
 * Builds the agent runtime, runs turns on their own threads and guards the deletion of
 * conversations. create_agent_runtime registers the tools, closes approvals, turns and tool calls
 * that the database still shows as open, and records events for the turns it ended, all before the
 * caller gets the runtime. TurnThreads keeps its threads and their stop sources in one list behind
 * a mutex. delete_conversation_records consults running_turns, which starts empty with each
 * runtime.
 */
#include "agent/runtime/runtime.hpp"

#include "agent/store/conversations.hpp"
#include "agent/tools/archive_preview.hpp"
#include "agent/tools/ask_user.hpp"
#include "agent/tools/read_tools.hpp"
#include "core/logging/guarded.hpp"
#include "core/util/time.hpp"
#include "storage/app_locale/agent_status_texts.hpp"
#include "storage/app_locale/app_locale.hpp"

namespace vlm::agent {
namespace {

struct OpenRow {
  std::string id;
  std::optional<std::string> conversation_id;
};

Result<std::vector<OpenRow>> read_open_rows(const db::ManagerDb& db, std::string_view sql) {
  auto guard = db.lock();
  return guard->query_all(sql, {}, [](const db::Row& row) -> Result<OpenRow> {
    auto id = row.get<std::string>(0);
    auto conversation = row.get<std::optional<std::string>>(1);
    if (!id) return fail(id.error());
    if (!conversation) return fail(conversation.error());
    return OpenRow{std::move(*id), std::move(*conversation)};
  });
}

Status close_rows(const db::ManagerDb& db, std::string_view sql, const db::Params& params) {
  auto guard = db.lock();
  auto done = guard->execute(sql, params);
  if (!done) return fail(std::move(done.error()));
  return {};
}

}  // namespace

// The stop request has to come first: join_all waits for each thread, and a turn that was never
// told to stop could keep it waiting.
TurnThreads::~TurnThreads() {
  cancel_all();
  join_all();
}

void TurnThreads::cancel_all() {
  std::lock_guard lock(mutex_);
  for (auto& entry : entries_) entry.cancel.request_stop();
}

void TurnThreads::spawn(std::stop_source cancel, std::function<void()> body) {
  // Shared by the list entry and the thread, so the flag stays valid whichever of them lets go
  // first.
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(mutex_);
  // Threads of turns that ended are joined here, so the list holds only live turns.
  std::erase_if(entries_, [](Entry& entry) {
    // Setting the flag is the last step of the thread's function, so this join under the mutex
    // waits only for the thread to exit.
    if (!entry.finished->load()) return false;
    entry.thread.join();
    return true;
  });
  entries_.push_back(
      Entry{std::move(cancel), finished, threads::start_thread("agent turn", [body = std::move(body), finished] {
              run_guarded("agent turn", body);
              finished->store(true);
            })});
}

// The entries are swapped out first so that no join here happens under the mutex; a turn thread
// calling cancel_all or spawn while it is waited for would otherwise deadlock. An entry spawned
// after the swap is not joined by this call.
void TurnThreads::join_all() {
  std::vector<Entry> entries;
  {
    std::lock_guard lock(mutex_);
    entries.swap(entries_);
  }
  for (auto& entry : entries) {
    if (entry.thread.joinable()) entry.thread.join();
  }
}

Result<AgentRuntime> create_agent_runtime(RuntimeInputs inputs) {
  // inputs.db is copied because three members take it; the other inputs are moved, each into a
  // single place.
  AgentRuntime runtime{.db = inputs.db,
                       .event_emitter = EventEmitter{inputs.db, std::move(inputs.sink)},
                       .approval_waiters = {},
                       .credentials = std::move(inputs.credentials),
                       .running_turns = std::make_shared<RunningTurns>(),
                       .turn_threads = std::make_shared<TurnThreads>(),
                       .tool_registry = std::make_shared<ToolRegistry>(),
                       .turn_loop = std::move(inputs.turn_loop),
                       .tool_services = std::move(inputs.tool_services),
                       .skills = SkillServices{inputs.db, std::move(inputs.data_root), std::move(inputs.skill_checks)},
                       .context_window = std::move(inputs.context_window)};
  const db::ManagerDb& db = runtime.db;
  // The tool groups that exist so far, in their registration order.
  if (auto ok = register_agent_tools(*runtime.tool_registry, {make_read_dir_tool(), make_read_file_tool(),
                                                              make_extract_preview_tool(), make_ask_user_tool()});
      !ok)
    return fail(std::move(ok.error()));

  // Both lists are read before the updates below, which change the very status these queries
  // select on. Read afterwards, the rows would no longer match and no events could be recorded for
  // them.
  auto approvals = read_open_rows(db, "SELECT id,conversation_id FROM approvals WHERE status='pending'");
  if (!approvals) return fail(std::move(approvals.error()));
  auto turns = read_open_rows(db, "SELECT id,conversation_id FROM agent_turns WHERE status='running'");
  if (!turns) return fail(std::move(turns.error()));

  if (auto ok = close_rows(db, "UPDATE approvals SET status='cancelled',resolved_at=?1 WHERE status='pending'",
                           {util::now_timestamp()});
      !ok) {
    return fail(std::move(ok.error()));
  }
  if (auto ok = close_rows(db, "UPDATE agent_turns SET status='interrupted',finished_at=?1 WHERE status='running'",
                           {util::now_timestamp()});
      !ok) {
    return fail(std::move(ok.error()));
  }
  if (auto ok = close_rows(db, "UPDATE tool_calls SET status='interrupted',error=?2,finished_at=?1 WHERE status='running'",
                           {util::now_timestamp(), std::string(kInterruptedPendingText)});
      !ok) {
    return fail(std::move(ok.error()));
  }

  const std::string locale = app_locale::read_app_locale_locked(db);
  const std::string notice(app_locale::agent_status_texts(locale).app_restarted);
  for (const auto& turn : *turns) {
    // The events below are recorded under a conversation id, so a turn without one is closed in
    // the database but not announced.
    if (!turn.conversation_id) continue;
    for (const auto& approval : *approvals) {
      // An approval is tied to a turn by conversation alone. One without a conversation never
      // matches, since the turn's id is known to be set here.
      if (approval.conversation_id != turn.conversation_id) continue;
      auto event = record_agent_event(runtime.event_emitter, turn.id, *turn.conversation_id, std::nullopt,
                                      "approval-resolved", {{"approvalId", approval.id}, {"status", "cancelled"}});
      if (!event) return fail(std::move(event.error()));
    }
    // Recorded after the approvals, so that done is the last event written here for the turn.
    auto done = record_agent_event(runtime.event_emitter, turn.id, *turn.conversation_id, std::nullopt, "done",
                                   {{"reason", notice}, {"status", "interrupted"}});
    if (!done) return fail(std::move(done.error()));
  }
  return runtime;
}

Status delete_conversation_records(const AgentRuntime& runtime, std::string_view conversation_id) {
  // The mutex stays held through the transaction, so code that takes it to add a running turn
  // cannot get in between the check and the deletion.
  std::lock_guard turns_lock(runtime.running_turns->mutex);
  if (runtime.running_turns->by_conversation.contains(std::string(conversation_id))) {
    return fail(AppError::conflict(std::string(kDeleteBusyText)));
  }
  return runtime.db.transaction([&](db::Connection& conn) { return delete_conversation_rows(conn, conversation_id); });
}

}  // namespace vlm::agent
