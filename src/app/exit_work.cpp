#include "app/exit_work.hpp"

namespace vlm::app {

ExitServices exit_services() {
  // No updater and no analytics are registered yet: nothing is ever staged, nothing queued.
  return ExitServices{[](shell::App&, bool) { return std::optional<StagedUpdate>{}; }, [] {}, [](StagedUpdate) {}};
}

}  // namespace vlm::app
