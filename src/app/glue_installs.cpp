// Glue of the mod install commands: planning an install or an uninstall, and the listing and
// inspection of a game's installs.
#include <nlohmann/json.hpp>

#include "app/app_state.hpp"
#include "app/async_runtime.hpp"
#include "app/command_glue.hpp"
#include "core/json/record.hpp"
#include "core/logging/guarded.hpp"
#include "mods/management/install_list.hpp"
#include "mods/mod_installs/inspection.hpp"
#include "mods/mod_installs/plan_install.hpp"
#include "mods/mod_installs/uninstall.hpp"
#include "records/install_request.hpp"

namespace vlm::app::glue {

// Turns the install commands into calls on the planning, listing and inspection modules, with the
// work done on the blocking pool. The two planning commands answer with a plan and start nothing
// further themselves, so carrying a plan out is a separate matter for the caller. An install is
// planned from a whole request record, an uninstall or an inspection from an install id, and a
// listing from a game id.
void plan_install(CommandCall& call) {
  auto state = call.state<AppState>("state");
  if (!state) return call.refuse(state.error());
  auto request = call.record_arg<records::InstallRequest>(
      "request", [](const nlohmann::json& value) { return json::from_value<records::InstallRequest>(value); });
  if (!request) return call.refuse(request.error());
  run_blocking(call, [=]() mutable -> Result<std::string> {
    // A planner that ends abnormally answers with what stopped it; the user did not cancel it.
    return vlm::run_guarded("install planner",
                            [&] { return mod_installs::plan_install_blocking(transaction_context(*state), *request); });
  });
}

void list_installs(CommandCall& call) {
  auto state = call.state<AppState>("state");
  if (!state) return call.refuse(state.error());
  auto game_id = call.arg<std::string>("gameId");
  if (!game_id) return call.refuse(game_id.error());
  run_blocking(call, [=]() mutable -> Result<std::string> {
    auto listed = mod_management::list_installs(state->db, *game_id);
    // The module's error is moved on unchanged, so the caller sees the reason given there. The
    // JSON writer below runs only on a listing that was read.
    if (!listed) return std::unexpected(std::move(listed.error()));
    return mod_management::write_install_listing(*listed);
  });
}

void inspect_install(CommandCall& call) {
  auto state = call.state<AppState>("state");
  if (!state) return call.refuse(state.error());
  auto install_id = call.arg<std::string>("installId");
  if (!install_id) return call.refuse(install_id.error());
  run_blocking(call, [=]() mutable -> Result<std::string> {
    auto inspection = mod_installs::inspect_install(transaction_context(*state), *install_id);
    if (!inspection) return std::unexpected(std::move(inspection.error()));
    return mod_installs::write_install_inspection(*inspection);
  });
}

void plan_uninstall(CommandCall& call) {
  auto state = call.state<AppState>("state");
  if (!state) return call.refuse(state.error());
  auto install_id = call.arg<std::string>("installId");
  if (!install_id) return call.refuse(install_id.error());
  run_blocking(call, [=]() mutable -> Result<std::string> {
    // An unknown or unusable install surfaces as the error of this call, before there is any plan
    // to write. On success the reply is the file plan itself, in the form shared by the records
    // module.
    auto plan = mod_installs::plan_uninstall_body(transaction_context(*state), *install_id);
    if (!plan) return std::unexpected(std::move(plan.error()));
    return records::write_file_plan(*plan);
  });
}

}  // namespace vlm::app::glue
