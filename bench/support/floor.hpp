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

// Mean seconds to create a file of `bytes` in a scratch folder of `work_folder`, write it and
// flush it (fsync) before closing it, as a transaction flushes each copied payload; over `files`
// files. The scratch folder is removed afterwards.
double new_file_flush_seconds(const std::filesystem::path& work_folder, std::size_t bytes, int files = 300);

// Flushes every file system and drops the clean page cache where this process may (root), then
// reads the files under `keep_warm` back in, so that a measurement starts from the same cache
// whatever ran before it. On ext4 without a journal, inodes deleted in the last hours whose table
// blocks are still cached are skipped by the allocator on every create, so files removed by an
// earlier run or phase would otherwise slow each new file down. True when the cache was dropped.
bool settle_disk(const std::vector<std::filesystem::path>& keep_warm);

// The latency of one WAL commit (wal_commit_seconds) measured once before the phases and once
// after them: on a shared disk it drifts over the minutes the phases take, and the floor is
// priced at the mean of the two.
class CommitLatency {
 public:
  explicit CommitLatency(std::filesystem::path work_folder);
  // Takes the second measurement.
  void finish();
  double mean_seconds() const { return (before_ + after_) / 2; }
  // "0.21 ms (0.20 ms before, 0.22 ms after the phases)"
  std::string describe() const;

 private:
  std::filesystem::path work_folder_;
  double before_ = 0;
  double after_ = 0;
};

// Returns freed heap to the system, then resets the peak resident memory of this process to what
// is resident now (Linux 4.0 and later); false when the kernel refused.
bool reset_peak_rss();
// The peak resident memory of this process in bytes, since start or the last reset.
std::size_t peak_rss_bytes();

// Runs `args` (found on PATH) in `folder` (the current one when empty), its output discarded,
// then calls sync(); the seconds of both together. Throws when it does not start or fails.
double time_command(std::vector<std::string> args, const std::filesystem::path& folder = {});
// As time_command without the sync, for a command that writes nothing worth flushing: the
// seconds from its start to its exit.
double time_run(std::vector<std::string> args, const std::filesystem::path& folder = {});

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
