/*
 * Reads the memory figures from /proc/meminfo and the address-space limit, and derives a budget
 * from the smallest of them.
 */
#include "core/platform/memory_status.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <fstream>
#include <string>

namespace vlm::platform {
namespace {

constexpr std::uint64_t kUserAddressSpace = std::uint64_t{1} << 47;
constexpr std::uint64_t kKiB = 1024;
constexpr std::uint64_t kBudgetDivisor = 8;

}  // namespace

std::optional<MemoryStatus> read_memory_status() {
  std::ifstream meminfo("/proc/meminfo");
  if (!meminfo) return std::nullopt;
  std::optional<std::uint64_t> available;
  std::optional<std::uint64_t> swap_free;
  std::string key;
  std::uint64_t value = 0;
  std::string unit;
  while (meminfo >> key >> value) {
    // Takes the unit and the line end, so lines without a unit parse too.
    std::getline(meminfo, unit);
    if (key == "MemAvailable:") available = value * kKiB;
    if (key == "SwapFree:") swap_free = value * kKiB;
  }
  // Only MemAvailable is required; a missing SwapFree counts as no swap.
  if (!available) return std::nullopt;
  MemoryStatus status{.available_physical = *available,
                      .available_page_file = *available + swap_free.value_or(0),
                      .available_virtual = kUserAddressSpace};
  rlimit limit{};
  if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    status.available_virtual = static_cast<std::uint64_t>(limit.rlim_cur);
  }
  return status;
}

std::uint64_t memory_budget(std::uint64_t fallback) {
  const auto status = read_memory_status();
  if (!status) return fallback;
  // With 8 GiB available, 2 GiB of free swap and a 4 GiB address-space limit, the figures are 8,
  // 10 and 4 GiB, so the budget is 512 MiB.
  return std::min({status->available_physical, status->available_page_file, status->available_virtual}) / kBudgetDivisor;
}

}  // namespace vlm::platform
