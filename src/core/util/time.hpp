// The shared timestamp text: RFC 3339 in UTC with milliseconds and "Z"
// (e.g. "2026-12-17T07:44:31.123Z").
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace vlm::util {

using Clock = std::chrono::system_clock;

std::string format_timestamp(Clock::time_point when);
std::string now_timestamp();
// The other stored form: offset "+00:00" and as many fractional digits as the value needs
// (none, 3, 6 or 9), e.g. "2026-12-17T07:44:31.123456+00:00".
std::string format_timestamp_offset(Clock::time_point when);
std::string now_timestamp_offset();
// Reads an RFC 3339 text (any offset, any fraction); nullopt when it is not one.
std::optional<Clock::time_point> parse_timestamp(std::string_view text);
// "YYYY-MM-DD" of the UTC day.
std::string utc_date(Clock::time_point when);

}  // namespace vlm::util
