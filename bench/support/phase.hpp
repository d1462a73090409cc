// One measured phase of a benchmark: its wall time, the durability steps it made (counted by the
// file and database layers), its CPU time and its peak memory; and the floor those steps set.
#pragma once

#include <algorithm>
#include <cstddef>

#include "core/platform/io_events.hpp"
#include "floor.hpp"

namespace vlm::bench {

struct Phase {
  double seconds = 0;
  platform::IoStepCounts steps;
  CpuSeconds cpu;
  std::size_t peak_rss = 0;
};

inline platform::IoStepCounts operator-(const platform::IoStepCounts& a, const platform::IoStepCounts& b) {
  return {.renames = a.renames - b.renames,
          .file_flushes = a.file_flushes - b.file_flushes,
          .folder_flushes = a.folder_flushes - b.folder_flushes,
          .journal_commits = a.journal_commits - b.journal_commits};
}

inline platform::IoStepCounts operator+(const platform::IoStepCounts& a, const platform::IoStepCounts& b) {
  return {.renames = a.renames + b.renames,
          .file_flushes = a.file_flushes + b.file_flushes,
          .folder_flushes = a.folder_flushes + b.folder_flushes,
          .journal_commits = a.journal_commits + b.journal_commits};
}

// Two phases run one after the other, as one.
inline Phase operator+(const Phase& a, const Phase& b) {
  return {.seconds = a.seconds + b.seconds,
          .steps = a.steps + b.steps,
          .cpu = {a.cpu.user + b.cpu.user, a.cpu.system + b.cpu.system},
          .peak_rss = std::max(a.peak_rss, b.peak_rss)};
}

// Runs `body` and measures it.
template <typename F>
Phase measure_phase(F&& body) {
  reset_peak_rss();
  const auto before = platform::io_step_counts();
  const auto cpu_before = cpu_seconds();
  const double start = now_seconds();
  body();
  Phase phase;
  phase.seconds = now_seconds() - start;
  const auto cpu_after = cpu_seconds();
  phase.steps = platform::io_step_counts() - before;
  phase.cpu = {cpu_after.user - cpu_before.user, cpu_after.system - cpu_before.system};
  phase.peak_rss = peak_rss_bytes();
  return phase;
}

// What the protocol's durability costs at least: every journal commit, file flush and folder
// flush of the phase at the latency of one WAL commit.
inline double durability_floor(const platform::IoStepCounts& steps, double commit_seconds) {
  return static_cast<double>(steps.journal_commits + steps.file_flushes + steps.folder_flushes) * commit_seconds;
}

}  // namespace vlm::bench
