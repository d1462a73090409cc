#include "app/setup.hpp"

namespace vlm::app {

Status setup_app(shell::App& /*app*/) {
  // Storage, credentials, the application state and the long-lived services come up here once
  // their subsystems exist; until then the window starts with nothing to bring up.
  return {};
}

}  // namespace vlm::app
