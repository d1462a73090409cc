// The time between two stored timestamp texts, for the agent's tool-call history.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace vlm::util {

// Whole milliseconds from `start` to `end` (truncated toward zero), 0 when `end` lies before
// `start`; none when either text is not RFC 3339 with an offset.
std::optional<std::int64_t> elapsed_ms_between(std::string_view start, std::string_view end);

}  // namespace vlm::util
