// The agent runtime: the one long-lived object of the agent. Created once at start-up, where it
// closes what an earlier run left open and tells the conversations concerned; afterwards it
// admits turns (at most one running turn per conversation), runs each on its own thread and
// holds the approval waits. Copies share every part.
//
// Lock order: the running-turn map, then the database. The approval waiters' mutex is never held
// together with the database lock.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "agent/approval/approvals.hpp"
#include "agent/approval/permission_modes.hpp"
#include "agent/events/agent_event.hpp"
#include "agent/skills/skill_list.hpp"
#include "agent/store/records.hpp"
#include "agent/tools/registry.hpp"
#include "storage/credentials/credential_store.hpp"
#include "storage/db/manager_db.hpp"
#include "storage/settings/app_settings.hpp"
#include "storage/settings/reasoning_effort.hpp"
#include "web/sources/resolution_store.hpp"

namespace vlm::agent {

struct RunningTurn {
  std::string turn_id;
  std::stop_source cancel;
};

// A final status the turn task could not store: written by the next turn start of the
// conversation instead of refusing it as still running.
struct UnwrittenTurnEnd {
  std::string turn_id;
  std::string status;
  std::optional<std::string> error;
  std::string finished_at;
};

struct RunningTurns {
  std::mutex mutex;
  std::unordered_map<std::string, RunningTurn> by_conversation;
  std::unordered_map<std::string, UnwrittenTurnEnd> unwritten_ends;  // by conversation
};

struct TurnRequest {
  std::string conversation_id;
  std::string content;
  std::optional<std::vector<Attachment>> attachments;
  std::optional<std::string> model;
  std::optional<PermissionMode> permission_mode;
  std::optional<settings::ReasoningEffort> reasoning_effort;
};

// What a turn's thread works with.
struct TurnInputs {
  TurnRequest request;
  settings::AppSettings settings;  // `model` is the turn's chosen model
  std::string turn_id;
  std::stop_token cancel;
  std::string user_message_id;
  PermissionMode permission_mode;
  std::string locale;
};

struct AgentRuntime;

// The context window of the turn's model in tokens (base URL, model id and key of the turn),
// looked up at the start of each turn and raced against its cancellation; none when unknown,
// which leaves the turn without a budget. A Cancelled error cancels the turn; any other failure
// leaves it without a budget.
using ContextWindowLookup =
    std::function<Result<std::optional<std::uint64_t>>(std::string_view base_url, std::string_view model_id,
                                                       const std::optional<std::string>& api_key, std::stop_token cancel)>;

// Runs a turn to its end. `last_message_id` starts as the user message and follows every
// assistant message the loop stores. Returns the turn's failure, or success.
using TurnLoop = std::function<Status(const AgentRuntime& runtime, const TurnInputs& inputs, std::string& last_message_id)>;

// The threads of the running turns. Destroying it (with the last runtime copy) cancels every
// turn still running and waits for it.
class TurnThreads {
 public:
  TurnThreads() = default;
  TurnThreads(const TurnThreads&) = delete;
  ~TurnThreads();
  void spawn(std::stop_source cancel, std::function<void()> body);
  // Asks every turn still running to stop, as a cancel of each does; returns at once.
  void cancel_all();
  // Waits until every turn thread has ended (tests, shutdown).
  void join_all();

 private:
  struct Entry {
    std::stop_source cancel;
    std::shared_ptr<std::atomic<bool>> finished;
    std::thread thread;
  };
  std::mutex mutex_;
  std::vector<Entry> entries_;
};

struct AgentRuntime {
  db::ManagerDb db;
  EventEmitter event_emitter;
  ApprovalWaiters approval_waiters;
  std::shared_ptr<credentials::CredentialStore> credentials;
  std::shared_ptr<RunningTurns> running_turns = std::make_shared<RunningTurns>();
  std::shared_ptr<TurnThreads> turn_threads = std::make_shared<TurnThreads>();
  // The threads of tool previews, which a cancelled turn does not wait for; turns keep this list
  // (their previews own nothing of the runtime), and the last runtime copy joins what is left.
  std::shared_ptr<TurnThreads> preview_threads = std::make_shared<TurnThreads>();
  std::shared_ptr<ToolRegistry> tool_registry = std::make_shared<ToolRegistry>();
  TurnLoop turn_loop;
  // The resolved files that `resolve_mod` and the agent's resolve tool record and the downloads
  // take; shared by every copy of the runtime.
  std::shared_ptr<sources::DownloadResolutionStore> resolutions = std::make_shared<sources::DownloadResolutionStore>();
  ToolServices tool_services;
  // The skill list behind the system prompt (and the skill tools).
  SkillServices skills;
  ContextWindowLookup context_window;
};

struct RuntimeInputs {
  db::ManagerDb db;
  std::shared_ptr<credentials::CredentialStore> credentials;
  std::shared_ptr<const EventSink> sink;
  TurnLoop turn_loop;
  ToolServices tool_services;
  // The data root, where plug-in and standalone skills live.
  std::filesystem::path data_root;
  // The checks of stored skills; left empty, every stored skill is unusable.
  std::shared_ptr<const StoredSkillChecks> skill_checks = std::make_shared<StoredSkillChecks>();
  ContextWindowLookup context_window;
};

inline constexpr std::string_view kInterruptedPendingText = "process restarted; inspect transaction state before retry";

// Closes what an earlier run left open (pending approvals cancelled, running turns and tool calls
// interrupted), records for each interrupted turn one "approval-resolved" per cancelled approval
// of its conversation and one "done", and assembles the runtime. Touches the database.
Result<AgentRuntime> create_agent_runtime(RuntimeInputs inputs);

// Removes a conversation with its turns, tool calls, approvals and events; refused while a turn of
// it runs. Takes the running-turn map, then the database.
Status delete_conversation_records(const AgentRuntime& runtime, std::string_view conversation_id);

}  // namespace vlm::agent
