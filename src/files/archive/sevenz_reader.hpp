// The 7z catalogue: the header is parsed under a deadline and a metadata read budget, packed
// streams must lie inside the file, links, devices and deletion markers are refused, coder
// structures are bounded, declared sizes must add up, and every folder is decoded with a share
// of decoder memory so that the real bytes of every entry reach the per-entry consumer.
#pragma once

#include <chrono>
#include <cstdint>

#include "files/archive/budgeted_reader.hpp"
#include "files/archive/catalog.hpp"

namespace vlm::archive {

inline constexpr std::uint64_t kSevenzHeaderBudget = 16'777'216;
inline constexpr std::chrono::seconds kSevenzHeaderDeadline{3600};
inline constexpr std::size_t kSevenzMaxCoders = 8;
inline constexpr std::size_t kSevenzMaxHeavyCoders = 4;
inline constexpr std::uint64_t kSevenzFolderMemoryKib = 0x20000;

Status read_7z_catalog(BudgetedReader& reader, std::uint64_t length, ArchiveCatalog& catalog);

#ifdef VLM_TEST_BUILD
// Tests move the header parse's clock forward to reach the deadline.
void set_sevenz_clock_skew_for_tests(std::chrono::seconds skew);
#endif

}  // namespace vlm::archive
