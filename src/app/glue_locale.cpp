// Glue of the application locale and the mod organiser's older names for it. All synchronous:
// one settings read or write on the thread that delivers the call.
#include "app/app_state.hpp"
#include "app/command_glue.hpp"
#include "storage/app_locale/locale_commands.hpp"

namespace vlm::app::glue {

void get_app_locale(CommandCall& call) {
  auto state = call.state<AppState>("state");
  if (!state) return call.refuse(state.error());
  call.answer(app_locale::get_app_locale(state->db));
}

void set_app_locale(CommandCall& call) {
  auto state = call.state<AppState>("state");
  if (!state) return call.refuse(state.error());
  auto locale = call.optional_arg<std::string>("locale");
  if (!locale) return call.refuse(locale.error());
  call.answer(app_locale::set_app_locale(state->db, *locale));
}

void get_mod_organization_locale(CommandCall& call) {
  auto state = call.state<AppState>("state");
  if (!state) return call.refuse(state.error());
  call.answer(app_locale::get_mod_organization_locale(state->db));
}

void set_mod_organization_locale(CommandCall& call) {
  auto state = call.state<AppState>("state");
  if (!state) return call.refuse(state.error());
  auto locale = call.optional_arg<std::string>("locale");
  if (!locale) return call.refuse(locale.error());
  call.answer(app_locale::set_mod_organization_locale(state->db, *locale));
}

}  // namespace vlm::app::glue
