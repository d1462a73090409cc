// Glue of the two self-update commands; both answer at once with the status record.
#include "app/app_updater.hpp"
#include "app/command_glue.hpp"

namespace vlm::app::glue {

void get_app_update_status(CommandCall& call) {
  auto state = call.state<AppUpdaterState>("state");
  if (!state) return call.refuse(state.error());
  call.answer(Result<std::string>(app_update_status_json(read_update_status(*state))));
}

void check_app_update(CommandCall& call) {
  auto state = call.state<AppUpdaterState>("state");
  if (!state) return call.refuse(state.error());
  call.answer(Result<std::string>(app_update_status_json(start_update_check(*state, call.app()))));
}

}  // namespace vlm::app::glue
