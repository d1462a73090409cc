// Glue of the adapter package commands: the installed list, a game's adapter, drafts, installs,
// switching and removal.
#include <nlohmann/json.hpp>

#include "app/app_state.hpp"
#include "app/async_runtime.hpp"
#include "app/command_glue.hpp"
#include "core/json/record.hpp"
#include "games/adapter_packages/draft_removal.hpp"
#include "games/adapter_packages/draft_validation.hpp"
#include "games/adapter_packages/drafts.hpp"
#include "games/adapter_packages/install.hpp"
#include "games/adapter_packages/reconcile.hpp"
#include "games/adapter_packages/removal.hpp"
#include "games/adapter_packages/switching.hpp"
#include "games/adapters/plugin_list.hpp"
#include "games/adapters/registry.hpp"
#include "games/registry/game_record.hpp"

namespace vlm::app::glue {

void list_plugins(CommandCall& call) {
  auto state = call.state<AppState>("state");
  if (!state) return call.refuse(state.error());
  run_blocking(call, [=]() -> Result<std::string> {
    if (auto reconciled = adapter_packages::run_under_plugin_locks(transaction_context(*state)); !reconciled) {
      return fail(std::move(reconciled.error()));
    }
    auto rows = adapters::read_plugin_rows(state->db);
    if (!rows) return fail(std::move(rows.error()));
    return json::write(*rows);
  });
}

void get_game_adapter(CommandCall& call) {
  auto state = call.state<AppState>("state");
  if (!state) return call.refuse(state.error());
  auto game_id = call.arg<std::string>("gameId");
  if (!game_id) return call.refuse(game_id.error());
  run_blocking(call, [=]() -> Result<std::string> {
    if (auto reconciled = adapter_packages::run_under_plugin_locks(transaction_context(*state)); !reconciled) {
      return fail(std::move(reconciled.error()));
    }
    auto game = games::load_registered_game_locked(state->db, *game_id);
    if (!game) return fail(std::move(game.error()));
    if (!game->adapter_slug) return fail(AppError::not_found("游戏尚未绑定适配包"));
    auto adapter = adapters::with_enabled_adapter_registry(state->db, *game->adapter_slug);
    if (!adapter) return fail(std::move(adapter.error()));
    return records::game_adapter_to_text(*adapter);
  });
}

void write_plugin_draft(CommandCall& call) {
  auto state = call.state<AppState>("state");
  if (!state) return call.refuse(state.error());
  auto slug = call.arg<std::string>("slug");
  if (!slug) return call.refuse(slug.error());
  auto adapter_json = call.arg<std::string>("adapterJson");
  if (!adapter_json) return call.refuse(adapter_json.error());
  auto skill_markdown = call.arg<std::string>("skillMarkdown");
  if (!skill_markdown) return call.refuse(skill_markdown.error());
  run_blocking(call, [=]() -> Result<std::string> {
    auto written = adapter_packages::create_plugin_draft(transaction_context(*state), *slug, *adapter_json, *skill_markdown);
    if (!written) return fail(std::move(written.error()));
    return json::write(*written);
  });
}

void list_plugin_drafts(CommandCall& call) {
  auto state = call.state<AppState>("state");
  if (!state) return call.refuse(state.error());
  run_blocking(call, [=]() -> Result<std::string> {
    auto drafts = adapter_packages::list_committed_plugin_drafts(transaction_context(*state));
    if (!drafts) return fail(std::move(drafts.error()));
    return json::write(*drafts);
  });
}

void validate_plugin(CommandCall& call) {
  auto state = call.state<AppState>("state");
  if (!state) return call.refuse(state.error());
  auto draft_id = call.arg<std::string>("draftId");
  if (!draft_id) return call.refuse(draft_id.error());
  run_blocking(call, [=]() -> Result<std::string> {
    auto report = adapter_packages::validate_draft_locked(transaction_context(*state), *draft_id);
    if (!report) return fail(std::move(report.error()));
    return json::write(*report);
  });
}

void delete_plugin_draft(CommandCall& call) {
  auto state = call.state<AppState>("state");
  if (!state) return call.refuse(state.error());
  auto draft_id = call.arg<std::string>("draftId");
  if (!draft_id) return call.refuse(draft_id.error());
  run_blocking(call, [=]() -> Result<std::string> {
    if (auto ok = adapter_packages::delete_plugin_draft_locked(transaction_context(*state), *draft_id); !ok) {
      return fail(std::move(ok.error()));
    }
    return std::string("null");
  });
}

void install_plugin(CommandCall& call) {
  auto state = call.state<AppState>("state");
  if (!state) return call.refuse(state.error());
  auto draft_id = call.arg<std::string>("draftId");
  if (!draft_id) return call.refuse(draft_id.error());
  run_blocking(call, [=]() -> Result<std::string> {
    auto preview = adapter_packages::plan_plugin_install(transaction_context(*state), *draft_id);
    if (!preview) return fail(std::move(preview.error()));
    return json::write(*preview);
  });
}

void set_plugin_enabled(CommandCall& call) {
  auto state = call.state<AppState>("state");
  if (!state) return call.refuse(state.error());
  auto slug = call.arg<std::string>("slug");
  if (!slug) return call.refuse(slug.error());
  auto enabled = call.arg<bool>("enabled");
  if (!enabled) return call.refuse(enabled.error());
  run_blocking(call, [=]() -> Result<std::string> {
    auto row = adapter_packages::set_plugin_enabled_state(transaction_context(*state), *slug, *enabled);
    if (!row) return fail(std::move(row.error()));
    return json::write(*row);
  });
}

void remove_installed_plugin(CommandCall& call) {
  auto state = call.state<AppState>("state");
  if (!state) return call.refuse(state.error());
  auto slug = call.arg<std::string>("slug");
  if (!slug) return call.refuse(slug.error());
  run_blocking(call, [=]() -> Result<std::string> {
    auto transaction_id = adapter_packages::plan_plugin_removal(transaction_context(*state), *slug);
    if (!transaction_id) return fail(std::move(transaction_id.error()));
    return nlohmann::json{{"transactionId", *transaction_id}}.dump();
  });
}

}  // namespace vlm::app::glue
