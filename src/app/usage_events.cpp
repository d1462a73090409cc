#include "app/usage_events.hpp"

namespace vlm::app {

void queue_usage_event(shell::App& app, std::string_view name) {
  // Analytics switched off (no queue managed) drops the event.
  const auto* queue = app.try_state<UsageEventQueue>();
  if (queue == nullptr || !queue->offer || !*queue->offer) return;
  (*queue->offer)(name);
}

}  // namespace vlm::app
