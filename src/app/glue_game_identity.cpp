// Glue of the online identity commands: the local preview, the web search of the approved query
// and the confirmation that registers the folder.
#include "app/app_state.hpp"
#include "app/async_runtime.hpp"
#include "app/command_glue.hpp"
#include "app/runtime_services.hpp"
#include "core/json/record.hpp"
#include "games/identity/identity.hpp"

namespace vlm::app::glue {

// Turns three online identity commands into calls on the game identity module, each reading its
// state and arguments first and refusing the call at the first one that fails. The work then runs
// off the call in a lambda that holds copies. The fingerprint, query and confirmation of a search,
// and the search id and candidate index of a confirmation, all come from the caller, because
// nothing is kept here between one command and the next.
void preview_game_identity(CommandCall& call) {
  auto state = call.state<AppState>("state");
  if (!state) return call.refuse(state.error());
  auto directory = call.arg<std::string>("directory");
  if (!directory) return call.refuse(directory.error());
  run_blocking(call, [=]() -> Result<std::string> {
    auto preview = game_identity::preview_game_identity(state->db, state->roots, *directory);
    if (!preview) return fail(std::move(preview.error()));
    return json::write(*preview);
  });
}

void search_game_identity(CommandCall& call) {
  auto state = call.state<AppState>("state");
  if (!state) return call.refuse(state.error());
  auto runtime = call.state<RuntimeServices>("runtime");
  if (!runtime) return call.refuse(runtime.error());
  game_identity::IdentitySearchRequest request;
  auto directory = call.arg<std::string>("directory");
  if (!directory) return call.refuse(directory.error());
  auto expected = call.arg<std::string>("expectedFingerprint");
  if (!expected) return call.refuse(expected.error());
  auto query = call.arg<std::string>("publicQuery");
  if (!query) return call.refuse(query.error());
  auto confirmation = call.arg<std::string>("confirmation");
  if (!confirmation) return call.refuse(confirmation.error());
  request = {*directory, *expected, *query, *confirmation};
  // The search service is optional state: when none is registered, a default-constructed one takes
  // its place and the command goes on. It is copied by value, so the task owns its own service,
  // and the address passed to the search below points into the lambda's copy.
  const auto* service = call.app().try_state<web_search::WebSearchService>();
  const web_search::WebSearchService web = service != nullptr ? *service : web_search::WebSearchService{};
  run_task(call, [=](std::stop_token cancel) -> Result<std::string> {
    // The key is read before any database lock: the credential store has a lock of its own.
    auto key = game_identity::load_evidence_key(*runtime->credentials);
    if (!key) return fail(std::move(key.error()));
    auto search = game_identity::search_game_identity(state->db, state->roots, *key, &web, request, cancel);
    if (!search) return fail(std::move(search.error()));
    return json::write(*search);
  });
}

void confirm_game_identity(CommandCall& call) {
  auto state = call.state<AppState>("state");
  if (!state) return call.refuse(state.error());
  auto runtime = call.state<RuntimeServices>("runtime");
  if (!runtime) return call.refuse(runtime.error());
  auto search_id = call.arg<std::string>("searchId");
  if (!search_id) return call.refuse(search_id.error());
  auto index = call.arg<std::uint64_t>("candidateIndex");
  if (!index) return call.refuse(index.error());
  auto name = call.arg<std::string>("name");
  if (!name) return call.refuse(name.error());
  auto confirmation = call.arg<std::string>("confirmation");
  if (!confirmation) return call.refuse(confirmation.error());
  // The braces fill the request by position, so the order here must follow the order of the
  // struct's fields; three of the four are strings and a swap would still compile.
  const game_identity::IdentityConfirmation request{*search_id, *index, *name, *confirmation};
  run_blocking(call, [=]() -> Result<std::string> {
    // The key is loaded first here too, so a credential store that fails ends the command before
    // the registration is tried.
    auto key = game_identity::load_evidence_key(*runtime->credentials);
    if (!key) return fail(std::move(key.error()));
    auto game = game_identity::confirm_game_identity(state->db, state->roots, *key, request);
    if (!game) return fail(std::move(game.error()));
    return games::game_record_json(*game);
  });
}

}  // namespace vlm::app::glue
