// What the benchmarks measure their floors with, on the disk and machine of the run itself: the
// latency of one WAL commit with synchronous FULL, the peak resident memory of this process since
// the last reset, and the wall time of an outside command (with its written data flushed).
// Blocking; touches the work folder given and spawns the commands asked for.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace vlm::bench {

// Mean seconds of one small commit into a scratch SQLite file in `work_folder`, opened as the
// manager database is (WAL, synchronous FULL), over `commits` commits after a few unmeasured
// ones, with the WAL already grown and checkpointed as in a database in use. The scratch file is
// removed afterwards.
double wal_commit_seconds(const std::filesystem::path& work_folder, int commits = 300);

// Resets the peak resident memory of this process to what is resident now (Linux 4.0 and later);
// false when the kernel refused.
bool reset_peak_rss();
// The peak resident memory of this process in bytes, since start or the last reset.
std::size_t peak_rss_bytes();

// Runs `args` (found on PATH) in `folder` (the current one when empty), its output discarded,
// then calls sync(); the seconds of both together. Throws when it does not start or fails.
double time_command(std::vector<std::string> args, const std::filesystem::path& folder = {});

// User and system CPU seconds this process has used so far.
struct CpuSeconds {
  double user = 0;
  double system = 0;
};
CpuSeconds cpu_seconds();

// Seconds since the steady clock read `start` (from now_seconds()).
double now_seconds();

// "12.3 MiB"
std::string format_bytes(std::size_t bytes);

}  // namespace vlm::bench
