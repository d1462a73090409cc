// Glue of the commands that act on a registered game: launching it, opening its folders, its
// edits and adapter binding, its blocking conflicts and its removal.
#include "app/app_state.hpp"
#include "app/async_runtime.hpp"
#include "app/command_glue.hpp"
#include <nlohmann/json.hpp>

#include "agent/approval/approvals.hpp"
#include "app/runtime_services.hpp"
#include "core/json/record.hpp"
#include "games/actions/launch.hpp"
#include "games/actions/open_location.hpp"
#include "games/registry/game_record.hpp"
#include "mods/game_changes/conflicts.hpp"
#include "mods/game_changes/game_changes.hpp"
#include "shell/shell_open.hpp"

namespace vlm::app::glue {

namespace {

// The opener holds a reference to the app and is called from the blocking pool, so the app must
// outlive each body that carries it.
game_actions::UriOpener shell_opener(shell::App& app) {
  return [&app](std::string_view uri) { return shell::shell_open(app, uri); };
}

// A dismissed conflict whose plan an agent turn is waiting on ends that wait as a refusal: true when
// a turn took it, false when none was waiting.
game_changes::ApprovalRejecter approval_rejecter(const agent::ApprovalWaiters& waiters) {
  // The waiters are captured by value because the parameter is a reference that may be gone when
  // the rejecter is called. The default-constructed ApprovalResponse is what counts as the
  // refusal, so a change to that type's defaults would change what a dismissal means to the
  // waiting turn.
  return [waiters](std::string_view conversation_id, std::string_view approval_id) -> Result<bool> {
    auto handed = agent::resolve_pending_approval(waiters, conversation_id, approval_id, agent::ApprovalResponse{});
    if (handed) return true;
    // NotFound is an ordinary outcome, since a plan need not have a turn waiting on it. Other
    // errors are passed on, so that a failed hand-over is not mistaken for the absence of a
    // waiting turn.
    if (handed.error().kind() == ErrorKind::NotFound) return false;
    return fail(std::move(handed.error()));
  };
}

}  // namespace

void launch_game(CommandCall& call) {
  auto state = call.state<AppState>("state");
  if (!state) return call.refuse(state.error());
  auto id = call.arg<std::string>("id");
  if (!id) return call.refuse(id.error());
  // Built before the work is queued, because it needs the call's app; the body then captures the
  // opener instead of the call.
  auto open = shell_opener(call.app());
  run_blocking(call, [=]() { return game_actions::launch_registered_game(state->db, state->roots, *id, open); });
}

void open_game_location(CommandCall& call) {
  auto state = call.state<AppState>("state");
  if (!state) return call.refuse(state.error());
  auto id = call.arg<std::string>("id");
  if (!id) return call.refuse(id.error());
  auto target = call.arg<std::string>("target");
  if (!target) return call.refuse(target.error());
  auto open = shell_opener(call.app());
  // The target goes on as plain text for open_game_location_blocking to interpret. The last
  // argument supplies the path-to-URI conversion, so the shell is reached only through the two
  // callbacks.
  run_blocking(call, [=]() {
    return game_actions::open_game_location_blocking(state->db, state->roots, *id, *target, open,
                                                     [](std::string_view path) { return shell::file_uri(path); });
  });
}

}  // namespace vlm::app::glue

namespace vlm::app::glue {

namespace {

// Used by both conflict commands, so the change that is listed and the change that is resolved are
// read by the same rules.
std::expected<game_changes::GameChange, json::ReadError> read_game_change(const nlohmann::json& value) {
  return json::from_value<game_changes::GameChange>(value);
}

}  // namespace

// Reports the conflicts for the change sent with the call. The page sends a change again to
// resolve_game_conflict, together with the id of one conflict.
void list_game_conflicts(CommandCall& call) {
  auto state = call.state<AppState>("state");
  if (!state) return call.refuse(state.error());
  auto game_id = call.arg<std::string>("gameId");
  if (!game_id) return call.refuse(game_id.error());
  auto change = call.record_arg<game_changes::GameChange>("change", read_game_change);
  if (!change) return call.refuse(change.error());
  run_blocking(call, [=]() -> Result<std::string> {
    auto conflicts = game_changes::list_game_conflicts_locked(state->db, *game_id, *change);
    if (!conflicts) return fail(std::move(conflicts.error()));
    return game_changes::game_conflicts_json(*conflicts);
  });
}

void resolve_game_conflict(CommandCall& call) {
  auto state = call.state<AppState>("state");
  if (!state) return call.refuse(state.error());
  auto agent = call.state<RuntimeServices>("agent");
  if (!agent) return call.refuse(agent.error());
  auto game_id = call.arg<std::string>("gameId");
  if (!game_id) return call.refuse(game_id.error());
  auto conflict_id = call.arg<std::string>("conflictId");
  if (!conflict_id) return call.refuse(conflict_id.error());
  auto change = call.record_arg<game_changes::GameChange>("change", read_game_change);
  if (!change) return call.refuse(change.error());
  // An absent value counts as false further down, so the confirmation has to be sent explicitly as
  // true. A value that cannot be read refuses the call instead of falling back to false.
  auto confirm = call.optional_arg<bool>("confirmApproved");
  if (!confirm) return call.refuse(confirm.error());
  // The rejecter is built inside the body from the closure's own copy of the runtime services, so
  // the wait of an agent turn can be ended from the pool thread after this function has returned.
  run_blocking(call, [=]() {
    return game_changes::resolve_game_conflict_locked(state->db, *game_id, *conflict_id, *change, confirm->value_or(false),
                                                      approval_rejecter(agent->approval_waiters));
  });
}

void remove_game(CommandCall& call) {
  auto state = call.state<AppState>("state");
  if (!state) return call.refuse(state.error());
  auto id = call.arg<std::string>("id");
  if (!id) return call.refuse(id.error());
  run_blocking(call, [=]() { return game_changes::remove_game_locked(state->db, *id); });
}

void update_game(CommandCall& call) {
  auto state = call.state<AppState>("state");
  if (!state) return call.refuse(state.error());
  auto id = call.arg<std::string>("id");
  if (!id) return call.refuse(id.error());
  auto name = call.arg<std::string>("name");
  if (!name) return call.refuse(name.error());
  auto launch_path = call.optional_arg<std::string>("launchPath");
  if (!launch_path) return call.refuse(launch_path.error());
  // Worked out from the optional itself, so launch_path_edit can tell an absent launchPath from
  // one that was sent, even an empty one.
  const auto edit = game_changes::launch_path_edit(*launch_path);
  run_blocking(call, [=]() -> Result<std::string> {
    // The desktop always sends the name; it is checked before the game is looked at.
    auto trimmed = game_changes::validate_display_name(*name);
    // Returning here means that a bad name together with an unknown id is reported as a bad name.
    if (!trimmed) return fail(std::move(trimmed.error()));
    // Takes the name that the check returned, not the raw argument, so the two must not be
    // exchanged.
    auto game = game_changes::execute_game_update(state->db, state->roots, *id, *trimmed, edit, std::nullopt);
    if (!game) return fail(std::move(game.error()));
    return games::game_record_json(*game);
  });
}

// Binds the adapter named by the slug and answers with the resulting game record, as update_game
// and remove_game_adapter do, so the page gets the new state without a second call.
void set_game_adapter(CommandCall& call) {
  auto state = call.state<AppState>("state");
  if (!state) return call.refuse(state.error());
  auto id = call.arg<std::string>("id");
  if (!id) return call.refuse(id.error());
  auto slug = call.arg<std::string>("adapterSlug");
  if (!slug) return call.refuse(slug.error());
  // The lock runner is made from the closure's copy of the application state when the body runs,
  // so the body depends on nothing local to the handler.
  run_blocking(call, [=]() -> Result<std::string> {
    auto game = game_changes::set_game_adapter_locked(state->db, state->roots, *id, *slug,
                                                      plugin_lock_runner(transaction_context(*state)));
    if (!game) return fail(std::move(game.error()));
    return games::game_record_json(*game);
  });
}

// Needs only the database and the id: unlike binding an adapter, removing one is given neither the
// roots nor a lock runner.
void remove_game_adapter(CommandCall& call) {
  auto state = call.state<AppState>("state");
  if (!state) return call.refuse(state.error());
  auto id = call.arg<std::string>("id");
  if (!id) return call.refuse(id.error());
  run_blocking(call, [=]() -> Result<std::string> {
    auto game = game_changes::remove_game_adapter_locked(state->db, *id);
    if (!game) return fail(std::move(game.error()));
    return games::game_record_json(*game);
  });
}

}  // namespace vlm::app::glue
