// Glue of the snapshot and trash commands.
#include <nlohmann/json.hpp>

#include "app/app_state.hpp"
#include "app/async_runtime.hpp"
#include "app/command_glue.hpp"
#include "core/json/record.hpp"
#include "files/snapshot/commands.hpp"
#include "files/trash/commands.hpp"
#include "records/trash_request.hpp"

namespace vlm::app::glue {

void snapshot_create(CommandCall& call) {
  auto state = call.state<AppState>("state");
  if (!state) return call.refuse(state.error());
  auto game_id = call.arg<std::string>("gameId");
  if (!game_id) return call.refuse(game_id.error());
  auto label = call.arg<std::string>("label");
  if (!label) return call.refuse(label.error());
  run_blocking(call, [=]() mutable { return snapshot::snapshot_create(transaction_context(*state), *game_id, *label); });
}

void list_snapshots(CommandCall& call) {
  auto state = call.state<AppState>("state");
  if (!state) return call.refuse(state.error());
  auto game_id = call.arg<std::string>("gameId");
  if (!game_id) return call.refuse(game_id.error());
  run_blocking(call, [=]() mutable { return snapshot::list_snapshots(transaction_context(*state), *game_id); });
}

void restore_snapshot(CommandCall& call) {
  auto state = call.state<AppState>("state");
  if (!state) return call.refuse(state.error());
  auto game_id = call.arg<std::string>("gameId");
  if (!game_id) return call.refuse(game_id.error());
  auto snapshot_id = call.arg<std::string>("snapshotId");
  if (!snapshot_id) return call.refuse(snapshot_id.error());
  run_blocking(call,
               [=]() mutable { return snapshot::restore_snapshot(transaction_context(*state), *game_id, *snapshot_id); });
}

void trash_paths(CommandCall& call) {
  auto state = call.state<AppState>("state");
  if (!state) return call.refuse(state.error());
  auto request = call.record_arg<records::TrashRequest>(
      "request", [](const nlohmann::json& value) { return json::from_value<records::TrashRequest>(value); });
  if (!request) return call.refuse(request.error());
  run_blocking(call, [=]() mutable { return trash::trash_paths(transaction_context(*state), *request); });
}

void list_trash(CommandCall& call) {
  auto state = call.state<AppState>("state");
  if (!state) return call.refuse(state.error());
  auto include_restored = call.arg<bool>("includeRestored");
  if (!include_restored) return call.refuse(include_restored.error());
  run_blocking(call, [=]() mutable { return trash::list_trash(transaction_context(*state), *include_restored); });
}

void gtxnd_aynon(CommandCall& call) {
  auto state = call.state<AppState>("state");
  if (!state) return call.refuse(state.error());
  auto ids = call.arg<std::vector<std::string>>("ids");
  if (!ids) return call.refuse(ids.error());
  auto confirmation = call.arg<std::string>("confirmation");
  if (!confirmation) return call.refuse(confirmation.error());
  run_blocking(call, [=]() mutable { return trash::gtxnd_aynon(transaction_context(*state), *ids, *confirmation); });
}

void restore_trash(CommandCall& call) {
  auto state = call.state<AppState>("state");
  if (!state) return call.refuse(state.error());
  auto ids = call.arg<std::vector<std::string>>("ids");
  if (!ids) return call.refuse(ids.error());
  auto overwrite = call.arg<bool>("overwrite");
  if (!overwrite) return call.refuse(overwrite.error());
  run_blocking(call, [=]() mutable { return trash::restore_trash(transaction_context(*state), *ids, *overwrite); });
}

}  // namespace vlm::app::glue
