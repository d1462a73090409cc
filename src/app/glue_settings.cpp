// Glue of the settings page, the composer, the first-run guide and the credential store.
#include "app/app_state.hpp"
#include "app/async_runtime.hpp"
#include "app/command_glue.hpp"
#include "app/runtime_services.hpp"
#include "storage/credentials/secret_refs.hpp"
#include "storage/settings/settings_commands.hpp"

namespace vlm::app::glue {

void get_settings(CommandCall& call) {
  auto runtime = call.state<RuntimeServices>("runtime");
  if (!runtime) return call.refuse(runtime.error());
  run_blocking(call, [=]() mutable { return settings::get_settings(runtime->db); });
}

void set_settings(CommandCall& call) {
  auto runtime = call.state<RuntimeServices>("runtime");
  if (!runtime) return call.refuse(runtime.error());
  auto value = call.record_arg<settings::AppSettings>("settings", settings::read_settings_argument);
  if (!value) return call.refuse(value.error());
  // A model chosen or changed may let the organiser take the jobs it left waiting.
  std::shared_ptr<mod_organizer::OrganizerWake> wake;
  if (const auto* state = call.app().try_state<AppState>()) wake = state->organizer_wake;
  run_blocking(call, [=]() mutable {
    auto saved = settings::set_settings(runtime->db, *value);
    if (saved && wake) wake->notify();
    return saved;
  });
}

void get_composer_preferences(CommandCall& call) {
  auto runtime = call.state<RuntimeServices>("runtime");
  if (!runtime) return call.refuse(runtime.error());
  run_blocking(call, [=]() mutable { return settings::get_composer_preferences(runtime->db); });
}

void set_composer_preferences(CommandCall& call) {
  auto runtime = call.state<RuntimeServices>("runtime");
  if (!runtime) return call.refuse(runtime.error());
  auto value = call.record_arg<settings::ComposerPreferences>("preferences", settings::read_preferences_argument);
  if (!value) return call.refuse(value.error());
  run_blocking(call, [=]() mutable { return settings::set_composer_preferences(runtime->db, *value); });
}

void start_onboarding(CommandCall& call) {
  auto runtime = call.state<RuntimeServices>("runtime");
  if (!runtime) return call.refuse(runtime.error());
  call.answer(settings::start_onboarding(runtime->db));
}

void set_onboarding_completed(CommandCall& call) {
  auto runtime = call.state<RuntimeServices>("runtime");
  if (!runtime) return call.refuse(runtime.error());
  auto completed = call.arg<bool>("completed");
  if (!completed) return call.refuse(completed.error());
  call.answer(settings::set_onboarding_completed(runtime->db, *completed));
}

void set_secret(CommandCall& call) {
  auto runtime = call.state<RuntimeServices>("runtime");
  if (!runtime) return call.refuse(runtime.error());
  auto key = call.arg<std::string>("key");
  if (!key) return call.refuse(key.error());
  auto value = call.arg<std::string>("value");
  if (!value) return call.refuse(value.error());
  run_blocking(call, [=]() mutable {
    const credentials::SecretService service(runtime->db, runtime->credentials);
    return credentials::set_secret(service, credentials::SetSecretArgs{.key = std::move(*key), .value = std::move(*value)});
  });
}

}  // namespace vlm::app::glue
