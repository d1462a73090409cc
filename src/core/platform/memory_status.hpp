// The system's memory figures that bound how much of an outside reply the program will hold:
// available physical memory, available swap, and the address space this process may still use.
#pragma once

#include <cstdint>
#include <optional>

namespace vlm::platform {

struct MemoryStatus {
  std::uint64_t available_physical = 0;
  std::uint64_t available_page_file = 0;
  std::uint64_t available_virtual = 0;
};

// Reads /proc/meminfo (MemAvailable, SwapFree + MemAvailable as the commit room) and RLIMIT_AS
// (unlimited counts as the whole 47-bit user address space). None when /proc cannot be read.
std::optional<MemoryStatus> read_memory_status();

// One eighth of the smallest figure, or `fallback` when the status cannot be read.
std::uint64_t memory_budget(std::uint64_t fallback);

}  // namespace vlm::platform
