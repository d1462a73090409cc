// Glue of the mod library, tag and managed-list commands.
#include <nlohmann/json.hpp>

#include "app/app_state.hpp"
#include "app/async_runtime.hpp"
#include "app/command_glue.hpp"
#include "core/json/record.hpp"
#include "mods/library/belonging.hpp"
#include "mods/management/removal.hpp"
#include "mods/organizer/tags.hpp"
#include "storage/location/file_transaction_lock.hpp"

namespace vlm::app::glue {

namespace {

mod_library::LibraryContext library_context(const AppState& state) { return {state.db, state.roots}; }

}  // namespace

void list_mod_tags(CommandCall& call) {
  auto state = call.state<AppState>("state");
  if (!state) return call.refuse(state.error());
  auto game_id = call.arg<std::string>("gameId");
  if (!game_id) return call.refuse(game_id.error());
  run_blocking(call, [=]() -> Result<std::string> {
    auto tags = mod_organizer::query_mod_tags(state->db, *game_id);
    if (!tags) return fail(std::move(tags.error()));
    return mod_organizer::mod_tags_json(*tags);
  });
}

void save_mod_tag(CommandCall& call) {
  auto state = call.state<AppState>("state");
  if (!state) return call.refuse(state.error());
  auto game_id = call.arg<std::string>("gameId");
  if (!game_id) return call.refuse(game_id.error());
  auto id = call.optional_arg<std::string>("id");
  if (!id) return call.refuse(id.error());
  auto name = call.arg<std::string>("name");
  if (!name) return call.refuse(name.error());
  auto color = call.arg<std::string>("color");
  if (!color) return call.refuse(color.error());
  run_blocking(call, [=]() -> Result<std::string> {
    auto tag = mod_organizer::store_mod_tag(state->db, *game_id, *id, *name, *color);
    if (!tag) return fail(std::move(tag.error()));
    return mod_organizer::mod_tag_json(*tag);
  });
}

void delete_mod_tag(CommandCall& call) {
  auto state = call.state<AppState>("state");
  if (!state) return call.refuse(state.error());
  auto game_id = call.arg<std::string>("gameId");
  if (!game_id) return call.refuse(game_id.error());
  auto id = call.arg<std::string>("id");
  if (!id) return call.refuse(id.error());
  run_blocking(call, [=]() -> Status { return mod_organizer::delete_mod_tag_record(state->db, *game_id, *id); });
}

void set_mod_tags(CommandCall& call) {
  auto state = call.state<AppState>("state");
  if (!state) return call.refuse(state.error());
  auto game_id = call.arg<std::string>("gameId");
  if (!game_id) return call.refuse(game_id.error());
  auto install_id = call.arg<std::string>("installId");
  if (!install_id) return call.refuse(install_id.error());
  auto tag_ids = call.arg<std::vector<std::string>>("tagIds");
  if (!tag_ids) return call.refuse(tag_ids.error());
  run_blocking(call,
               [=]() -> Status { return mod_organizer::replace_install_tags(state->db, *game_id, *install_id, *tag_ids); });
}

void list_mod_library(CommandCall& call) {
  auto state = call.state<AppState>("state");
  if (!state) return call.refuse(state.error());
  auto game_id = call.arg<std::string>("gameId");
  if (!game_id) return call.refuse(game_id.error());
  run_blocking(call, [=]() -> Result<std::string> {
    auto entries = mod_library::list_library_entries_for_game(state->db, *game_id);
    if (!entries) return fail(std::move(entries.error()));
    return mod_library::library_entries_json(*entries);
  });
}

void bind_mod_library_entry(CommandCall& call) {
  auto state = call.state<AppState>("state");
  if (!state) return call.refuse(state.error());
  auto game_id = call.arg<std::string>("gameId");
  if (!game_id) return call.refuse(game_id.error());
  auto artifact_id = call.arg<std::string>("artifactId");
  if (!artifact_id) return call.refuse(artifact_id.error());
  run_blocking(call, [=]() -> Result<std::string> {
    auto files = storage_location::lock_global_state();
    auto entry = mod_library::bind_entry_to_game(library_context(*state), *game_id, *artifact_id);
    if (!entry) return fail(std::move(entry.error()));
    return mod_library::library_entry_json(*entry);
  });
}

void remove_managed_mod(CommandCall& call) {
  auto state = call.state<AppState>("state");
  if (!state) return call.refuse(state.error());
  auto game_id = call.arg<std::string>("gameId");
  if (!game_id) return call.refuse(game_id.error());
  auto target = call.record_arg<mod_management::Target>(
      "target", [](const nlohmann::json& v) { return json::from_value<mod_management::Target>(v); });
  if (!target) return call.refuse(target.error());
  run_blocking(
      call, [=]() -> Status { return mod_management::remove_managed_item(transaction_context(*state), *game_id, *target); });
}

}  // namespace vlm::app::glue
