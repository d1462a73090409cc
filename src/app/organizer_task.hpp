// The mod organiser of this run: started once by the start-up step on the command runtime, and
// stopped by its token (kept as managed state) or when the runtime shuts down.
#pragma once

#include <chrono>
#include <memory>
#include <stop_token>

#include "app/app_state.hpp"
#include "app/async_runtime.hpp"
#include "shell/app.hpp"
#include "storage/credentials/credential_store.hpp"

namespace vlm::app {

// The organiser's stop token, as managed state.
struct OrganizerStop {
  std::stop_source source;
};

#ifdef VLM_TEST_BUILD
// Test builds only: managed before start-up, it shortens the organiser's model deadline and idle
// wait so that tests of both run in a moment.
struct OrganizerTimingForTests {
  std::chrono::milliseconds model_deadline;
  std::chrono::milliseconds idle_wait;
};
#endif

// Spawns the organiser over the state's database and wake-up, the credential store and the
// application's events; returns its stop token at once.
OrganizerStop spawn_mod_organizer(AsyncRuntime& runtime, const AppState& state,
                                  std::shared_ptr<credentials::SecretBackend> secrets, shell::App& app);

}  // namespace vlm::app
