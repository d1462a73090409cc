// Waiting that a stop token cuts short: a cancelled caller never sits out a pause it no longer
// needs. Touches nothing but the calling thread.
#pragma once

#include <chrono>
#include <stop_token>

namespace vlm::util {

// Sleeps until `until`, or until `stop` fires. True when it was the stop (also when it had fired
// already), false when the time came.
bool sleep_until_stopped(std::chrono::steady_clock::time_point until, const std::stop_token& stop);

}  // namespace vlm::util
