// Glue of the local archive import commands.
#include "app/app_state.hpp"
#include "app/async_runtime.hpp"
#include "app/command_glue.hpp"
#include "imports/desktop_import.hpp"

namespace vlm::app::glue {

void plan_import_archive(CommandCall& call) {
  auto state = call.state<AppState>("state");
  if (!state) return call.refuse(state.error());
  auto path = call.arg<std::string>("path");
  if (!path) return call.refuse(path.error());
  run_blocking(call, [=]() mutable { return imports::plan_desktop_archive_import(transaction_context(*state), *path); });
}

}  // namespace vlm::app::glue
