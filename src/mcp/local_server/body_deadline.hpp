// The time one request body may take to arrive, from the moment reading it begins; the HTTP
// layer (loopback_http.hpp) answers 408 on a body not in by then.
#pragma once

#include <chrono>

namespace vlm::local_mcp {

inline constexpr std::chrono::seconds kBodyReadTime{10};

// kBodyReadTime, unless a test build shortened it.
std::chrono::steady_clock::duration body_read_time();
#ifdef VLM_TEST_BUILD
void set_body_read_time_for_tests(std::chrono::steady_clock::duration time);
#endif

}  // namespace vlm::local_mcp
