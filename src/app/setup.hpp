// The start-up step, run on the main thread inside the ready event after the window "main"
// exists and before any command is served.
#pragma once

#include "shell/app.hpp"

namespace vlm::app {

Status setup_app(shell::App& app);

}  // namespace vlm::app
