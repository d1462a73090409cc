// The usage events that some commands queue after they succeed.
#pragma once

#include <string_view>

#include "shell/app.hpp"

namespace vlm::app {

// Puts the event with the current time on the analytics queue without waiting; a full or closed
// queue, or analytics not running, drops it. Never affects the command's answer.
void queue_usage_event(shell::App& app, std::string_view name);

}  // namespace vlm::app
