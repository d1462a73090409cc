// Glue of the local archive import commands.
#include "app/app_state.hpp"
#include "app/async_runtime.hpp"
#include "app/command_glue.hpp"
#include "mods/imports/desktop_import.hpp"
#include "mods/library/ingest.hpp"
#include "storage/location/file_transaction_lock.hpp"

namespace vlm::app::glue {

// Brings a local archive into the mod library in two commands. The first plans the import of the
// file at a path, and the second takes a game id and a transaction id, registers that import and
// files the staged copy in the library. Planning must come first, as the second command has only
// the transaction id to find the import by.
void plan_import_archive(CommandCall& call) {
  auto state = call.state<AppState>("state");
  if (!state) return call.refuse(state.error());
  auto path = call.arg<std::string>("path");
  if (!path) return call.refuse(path.error());
  run_blocking(call, [=]() mutable { return imports::plan_desktop_archive_import(transaction_context(*state), *path); });
}

void register_imported_mod(CommandCall& call) {
  auto state = call.state<AppState>("state");
  if (!state) return call.refuse(state.error());
  auto game_id = call.arg<std::string>("gameId");
  if (!game_id) return call.refuse(game_id.error());
  auto transaction_id = call.arg<std::string>("transactionId");
  if (!transaction_id) return call.refuse(transaction_id.error());
  run_blocking(call, [=]() -> Result<std::string> {
    // The library's doors run under the file-transaction lock, so no plan moves the staged copy
    // while it is verified and filed.
    auto files = storage_location::lock_global_state();
    auto imported = imports::register_desktop_import(transaction_context(*state), *game_id, *transaction_id);
    if (!imported) return fail(std::move(imported.error()));
    // The staged record is filled by position from the registered import. The size is cast
    // explicitly because braces refuse a narrowing conversion.
    const mod_library::StagedImport staged{imported->artifact_id, imported->artifact_path, imported->filename,
                                           imported->sha256, static_cast<std::int64_t>(imported->size)};
    auto entry = mod_library::import_local_archive_to_library({state->db, state->roots}, staged, imported->game.name,
                                                              imported->game.id);
    if (!entry) return fail(std::move(entry.error()));
    return mod_library::library_entry_json(*entry);
  });
}

}  // namespace vlm::app::glue
