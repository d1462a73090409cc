#include "app/usage_events.hpp"

namespace vlm::app {

void queue_usage_event(shell::App& /*app*/, std::string_view /*name*/) {
  // Analytics is not part of this build, which counts as analytics switched off: nothing is
  // queued. Its queue takes the event here once it is registered as managed state.
}

}  // namespace vlm::app
