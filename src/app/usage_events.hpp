// The usage events that some commands queue after they succeed.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "shell/app.hpp"

namespace vlm::app {

// The analytics queue as managed state: offers an event by name without waiting. It is managed
// only while analytics runs; without it nothing is queued.
struct UsageEventQueue {
  std::shared_ptr<std::function<void(std::string_view name)>> offer;
};

// Puts the event with the current time on the analytics queue without waiting; a full or closed
// queue, or analytics not running, drops it. Never affects the command's answer.
void queue_usage_event(shell::App& app, std::string_view name);

}  // namespace vlm::app
