// What the exit of the desktop program does: the staged self-update and the analytics flush.
#pragma once

#include <functional>
#include <optional>

#include "app/app_updater.hpp"
#include "shell/app.hpp"

namespace vlm::app {

struct ExitServices {
  // Takes the staged update out of the updater state; with `install_allowed` false any staged
  // update is discarded and nothing is returned.
  std::function<std::optional<StagedUpdate>(shell::App&, bool install_allowed)> take_staged_update;
  // Flushes the analytics queue, waiting at most 500 ms.
  std::function<void()> flush_analytics;
  std::function<void(StagedUpdate)> install_staged_update;
};

// The services linked into this build.
ExitServices exit_services();

}  // namespace vlm::app
