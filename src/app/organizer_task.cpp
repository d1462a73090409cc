#include "app/organizer_task.hpp"

#include "mods/organizer/organizer.hpp"

namespace vlm::app {

OrganizerStop spawn_mod_organizer(AsyncRuntime& runtime, const AppState& state,
                                  std::shared_ptr<credentials::SecretBackend> secrets, shell::App& app) {
  mod_organizer::OrganizerServices services{
      .db = state.db,
      .secrets = std::move(secrets),
      .wake = state.organizer_wake,
      // The application outlives the runtime that runs the organiser.
      .emit = [&app](std::string event, std::string payload) { app.emit(std::move(event), std::move(payload)); },
  };
#ifdef VLM_TEST_BUILD
  if (const auto* timing = app.try_state<OrganizerTimingForTests>()) {
    services.model_deadline = timing->model_deadline;
    services.idle_wait = timing->idle_wait;
  }
#endif
  OrganizerStop stop;
  runtime.spawn([services = std::move(services), source = stop.source](std::stop_token runtime_stop) mutable {
    // Either the organiser's own token or the runtime's shutdown ends the task.
    std::stop_callback follow(runtime_stop, [&source] { source.request_stop(); });
    mod_organizer::run_mod_organizer(services, source.get_token());
  });
  return stop;
}

}  // namespace vlm::app
