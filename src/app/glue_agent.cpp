// Glue of the agent's conversations and turns.
#include <nlohmann/json.hpp>

#include "agent/approval/approvals.hpp"
#include "agent/events/agent_event.hpp"
#include "agent/history/history_list.hpp"
#include "agent/runtime/runtime.hpp"
#include "agent/runtime/turn_start.hpp"
#include "agent/store/conversations.hpp"
#include "agent/store/origins.hpp"
#include "agent/workspace/workspace.hpp"
#include "app/app_state.hpp"
#include "app/async_runtime.hpp"
#include "app/command_glue.hpp"
#include "core/json/record.hpp"
#include "model/catalog/model_list.hpp"
#include "model/catalog/model_metadata.hpp"

// Maps the page's camelCase keys to the members of TurnRequest for json::from_value. The
// specialization has to stand before read_turn_request, because C++ wants an explicit
// specialization declared before the first use that would instantiate the template.
template <>
struct vlm::json::Record<vlm::agent::TurnRequest> {
  using T = vlm::agent::TurnRequest;
  static constexpr std::string_view name = "TurnRequest";
  // Each pair ties one JSON key to one member, so "conversationId" fills conversation_id. A key
  // renamed here without the same change in the page's request would no longer match.
  static constexpr auto fields = std::tuple{
      field("conversationId", &T::conversation_id), field("content", &T::content),
      field("attachments", &T::attachments),        field("model", &T::model),
      field("permissionMode", &T::permission_mode), field("reasoningEffort", &T::reasoning_effort)};
};

namespace vlm::app::glue {
namespace {

// Says that the workspace games must be an array of game IDs or null; set_conversation_workspace
// answers with it for other JSON values.
constexpr std::string_view kWorkspaceArgumentText = "工作区游戏必须是游戏 ID 数组或 null";

// Handed to record_arg by start_turn and restart_turn, so both read "request" by the same field
// table. A ReadError ends with the call refused before work is queued.
std::expected<agent::TurnRequest, json::ReadError> read_turn_request(const nlohmann::json& value) {
  return json::from_value<agent::TurnRequest>(value);
}

std::expected<agent::ApprovalResponse, json::ReadError> read_approval_response(const nlohmann::json& value) {
  return json::from_value<agent::ApprovalResponse>(value);
}

// Accepts the JSON unchanged, so that set_conversation_workspace can tell null, arrays and wrong
// types apart itself and answer with its own text instead of a reader's error.
std::expected<nlohmann::json, json::ReadError> any_value(const nlohmann::json& value) { return value; }

// Turns a typed result into the JSON text of the answer. An error is passed on as it is, so a body
// given to run_blocking can return either outcome in one expression.
template <typename T>
Result<std::string> as_json(Result<T> value) {
  if (!value) return fail(std::move(value.error()));
  return json::write(*value);
}

// The value is already a string but still goes through json::write, since the answer has to be
// JSON: a bare abc would not parse, its quoted form does.
Result<std::string> as_json_text(Result<std::string> value) {
  if (!value) return fail(std::move(value.error()));
  return json::write(*value);
}

}  // namespace

// Shows the shape the handlers below share: state and arguments are read first, the first failure
// refuses the call and returns, and only a complete set reaches run_blocking. The body captures by
// value because it may still run after this function has returned and its locals are gone.
void list_agent_models(CommandCall& call) {
  auto runtime = call.state<agent::AgentRuntime>("runtime");
  if (!runtime) return call.refuse(runtime.error());
  auto base_url = call.arg<std::string>("baseUrl");
  if (!base_url) return call.refuse(base_url.error());
  // Two layers: the outer result fails when the argument cannot be read, while an absent key is a
  // success holding an empty optional. *api_key therefore passes on the optional, not a string.
  auto api_key = call.optional_arg<std::string>("apiKey");
  if (!api_key) return call.refuse(api_key.error());
  run_blocking(call, [=]() mutable {
    return as_json(agent::list_agent_models(runtime->db, runtime->credentials, *base_url, *api_key));
  });
}

// Asks for no managed state, because the lookup works from the base URL and the model ids alone.
void get_agent_model_metadata(CommandCall& call) {
  auto base_url = call.arg<std::string>("baseUrl");
  if (!base_url) return call.refuse(base_url.error());
  auto model_ids = call.arg<std::vector<std::string>>("modelIds");
  if (!model_ids) return call.refuse(model_ids.error());
  run_blocking(call, [=]() { return as_json(agent::get_agent_model_metadata(*base_url, *model_ids)); });
}

// Unlike restart_turn it names no message, and it may carry an origin for the prompt.
void start_turn(CommandCall& call) {
  auto runtime = call.state<agent::AgentRuntime>("runtime");
  if (!runtime) return call.refuse(runtime.error());
  auto request = call.record_arg<agent::TurnRequest>("request", read_turn_request);
  if (!request) return call.refuse(request.error());
  auto origin = call.optional_record_arg<agent::PromptOrigin>("origin", agent::deserialize_prompt_origin);
  if (!origin) return call.refuse(origin.error());
  run_blocking(call, [=]() mutable {
    // origin-> steps through the read result to the optional inside it: a call without an origin
    // begins its turn as a UserOrigin, one with an origin keeps it.
    return as_json_text(agent::begin_agent_turn(*runtime, *request, std::nullopt,
                                                origin->value_or(agent::PromptOrigin(agent::UserOrigin{}))));
  });
}

void restart_turn(CommandCall& call) {
  auto runtime = call.state<agent::AgentRuntime>("runtime");
  if (!runtime) return call.refuse(runtime.error());
  auto request = call.record_arg<agent::TurnRequest>("request", read_turn_request);
  if (!request) return call.refuse(request.error());
  auto message_id = call.arg<std::string>("messageId");
  if (!message_id) return call.refuse(message_id.error());
  // The test below asks whether the flag could be read, not what it says: edit=false is a valid
  // argument and goes on as *edit. The same holds for the pinned and archived flags further down.
  auto edit = call.arg<bool>("edit");
  if (!edit) return call.refuse(edit.error());
  // mutable is needed for the move of message_id: the captured copies are const in a lambda
  // without it, and a const string cannot be moved from.
  run_blocking(call, [=]() mutable {
    return as_json_text(agent::start_turn_blocking(*runtime, *request, std::move(*message_id), *edit));
  });
}

void cancel_turn(CommandCall& call) {
  auto runtime = call.state<agent::AgentRuntime>("runtime");
  if (!runtime) return call.refuse(runtime.error());
  auto conversation_id = call.arg<std::string>("conversationId");
  if (!conversation_id) return call.refuse(conversation_id.error());
  auto turn_id = call.arg<std::string>("turnId");
  if (!turn_id) return call.refuse(turn_id.error());
  run_blocking(call, [=]() mutable { return agent::cancel_agent_turn(*runtime, *conversation_id, *turn_id); });
}

// Hands the page's decision to the wait registered under this conversation and approval id.
// Dismissing a game conflict ends such a wait through the same resolve_pending_approval, so a
// change there affects both commands.
void respond_approval(CommandCall& call) {
  auto runtime = call.state<agent::AgentRuntime>("runtime");
  if (!runtime) return call.refuse(runtime.error());
  auto conversation_id = call.arg<std::string>("conversationId");
  if (!conversation_id) return call.refuse(conversation_id.error());
  auto approval_id = call.arg<std::string>("approvalId");
  if (!approval_id) return call.refuse(approval_id.error());
  auto response = call.record_arg<agent::ApprovalResponse>("response", read_approval_response);
  if (!response) return call.refuse(response.error());
  run_blocking(call, [=]() mutable {
    return agent::resolve_pending_approval(runtime->approval_waiters, *conversation_id, *approval_id, std::move(*response));
  });
}

// Reads through the event emitter's database handle, not the one in AppState. `after` is passed on
// unchanged; only the limit is adjusted here.
void replay_agent_events(CommandCall& call) {
  auto runtime = call.state<agent::AgentRuntime>("runtime");
  if (!runtime) return call.refuse(runtime.error());
  auto conversation_id = call.arg<std::string>("conversationId");
  if (!conversation_id) return call.refuse(conversation_id.error());
  auto after = call.arg<std::int64_t>("after");
  if (!after) return call.refuse(after.error());
  // Compared while still unsigned, before it is narrowed: a plain cast would turn
  // 18446744073709551615 into -1. A limit that is too large becomes one past the maximum instead
  // of the maximum, so list_agent_events still sees it as out of range.
  auto limit = call.arg<std::uint64_t>("limit");
  if (!limit) return call.refuse(limit.error());
  // A limit past the signed range is as out of bounds as 2001.
  const std::int64_t bounded = *limit > static_cast<std::uint64_t>(agent::kMaxReplayLimit)
                                   ? agent::kMaxReplayLimit + 1
                                   : static_cast<std::int64_t>(*limit);
  run_blocking(call, [=]() mutable {
    return as_json(agent::list_agent_events(runtime->event_emitter.db, *conversation_id, *after, bounded));
  });
}

void create_conversation(CommandCall& call) {
  auto state = call.state<AppState>("state");
  if (!state) return call.refuse(state.error());
  auto title = call.arg<std::string>("title");
  if (!title) return call.refuse(title.error());
  auto game_id = call.optional_arg<std::string>("gameId");
  if (!game_id) return call.refuse(game_id.error());
  auto category = call.optional_arg<std::string>("category");
  if (!category) return call.refuse(category.error());
  // Read as a typed array, so a wrong element type is refused here as a bad argument. An absent
  // list stays an empty optional, which differs from an empty array.
  auto workspace = call.optional_arg<std::vector<std::string>>("workspaceGameIds");
  if (!workspace) return call.refuse(workspace.error());
  // NewConversation is filled by position, and the game id and the category have the same type, so
  // swapping them would still compile.
  run_blocking(call, [=]() mutable {
    return as_json(
        agent::insert_conversation(state->db, agent::NewConversation{std::move(*title), std::move(*game_id),
                                                                     std::move(*category), std::move(*workspace)}));
  });
}

void get_conversation(CommandCall& call) {
  auto state = call.state<AppState>("state");
  if (!state) return call.refuse(state.error());
  auto id = call.arg<std::string>("id");
  if (!id) return call.refuse(id.error());
  run_blocking(call, [=]() mutable { return as_json(agent::load_chat_messages(state->db, *id)); });
}

void list_conversations(CommandCall& call) {
  auto state = call.state<AppState>("state");
  if (!state) return call.refuse(state.error());
  auto archived = call.arg<bool>("archived");
  if (!archived) return call.refuse(archived.error());
  run_blocking(call, [=]() mutable { return as_json(history::list_conversation_entries(state->db, *archived)); });
}

// The outcome goes to run_blocking as it is, without as_json, as in the pin, archive, permission
// and delete commands.
void rename_conversation(CommandCall& call) {
  auto state = call.state<AppState>("state");
  if (!state) return call.refuse(state.error());
  auto id = call.arg<std::string>("id");
  if (!id) return call.refuse(id.error());
  auto title = call.arg<std::string>("title");
  if (!title) return call.refuse(title.error());
  run_blocking(call, [=]() mutable { return agent::rename_conversation_title(state->db, *id, *title); });
}

void set_conversation_pinned(CommandCall& call) {
  auto state = call.state<AppState>("state");
  if (!state) return call.refuse(state.error());
  auto id = call.arg<std::string>("id");
  if (!id) return call.refuse(id.error());
  auto pinned = call.arg<bool>("pinned");
  if (!pinned) return call.refuse(pinned.error());
  run_blocking(call, [=]() mutable { return agent::set_conversation_pinned_flag(state->db, *id, *pinned); });
}

// Works both ways: archived=true sets the flag and archived=false clears it.
void archive_conversation(CommandCall& call) {
  auto state = call.state<AppState>("state");
  if (!state) return call.refuse(state.error());
  auto id = call.arg<std::string>("id");
  if (!id) return call.refuse(id.error());
  auto archived = call.arg<bool>("archived");
  if (!archived) return call.refuse(archived.error());
  run_blocking(call, [=]() mutable { return agent::set_conversation_archived_flag(state->db, *id, *archived); });
}

// An absent mode is not refused: write_conversation_permission_mode then receives an empty
// optional, and so has to handle both cases.
void set_conversation_permission(CommandCall& call) {
  auto state = call.state<AppState>("state");
  if (!state) return call.refuse(state.error());
  auto id = call.arg<std::string>("id");
  if (!id) return call.refuse(id.error());
  auto mode = call.optional_arg<std::string>("mode");
  if (!mode) return call.refuse(mode.error());
  run_blocking(call, [=]() mutable { return agent::write_conversation_permission_mode(state->db, *id, *mode); });
}

void set_conversation_workspace(CommandCall& call) {
  auto state = call.state<AppState>("state");
  if (!state) return call.refuse(state.error());
  auto id = call.arg<std::string>("id");
  if (!id) return call.refuse(id.error());
  auto game_ids = call.record_arg<nlohmann::json>("gameIds", any_value);
  if (!game_ids) return call.refuse(game_ids.error());
  conversation_workspace::GameIds list;
  // null skips the block and leaves `list` default-constructed. [] passes, because all_of holds
  // for an empty range, and assigns an empty vector; ["a", 1] fails on the 1 and is answered as
  // invalid.
  if (!game_ids->is_null()) {
    // is_array has to be tested as well: iterating a JSON object visits its values, so {"a":"b"}
    // would pass the string test alone and then make the get below throw.
    const bool strings = game_ids->is_array() && std::ranges::all_of(*game_ids, [](const auto& v) { return v.is_string(); });
    if (!strings) return call.answer(Result<std::string>(fail(AppError::invalid(std::string(kWorkspaceArgumentText)))));
    list = game_ids->get<std::vector<std::string>>();
  }
  run_blocking(call, [=]() mutable { return as_json(agent::set_conversation_workspace_games(state->db, *id, list)); });
}

// Needs the agent runtime where the other conversation edits use AppState, because
// delete_conversation_records takes the whole runtime.
void delete_conversation(CommandCall& call) {
  auto runtime = call.state<agent::AgentRuntime>("runtime");
  if (!runtime) return call.refuse(runtime.error());
  auto id = call.arg<std::string>("id");
  if (!id) return call.refuse(id.error());
  run_blocking(call, [=]() mutable { return agent::delete_conversation_records(*runtime, *id); });
}

}  // namespace vlm::app::glue
