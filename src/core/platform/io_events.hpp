// The durability steps of the file and database layers, counted for the whole process: renames
// made by the safe file layer, file flushes, folder flushes and journal commits. Benchmarks read
// the counts; test builds can also watch every step in order, with the paths it touched. Cheap
// enough to stay on everywhere: one relaxed atomic increment per step. No lock of its own beyond
// the watcher's.
#pragma once

#include <cstdint>
#include <string_view>

namespace vlm::platform {

enum class IoStep {
  Rename,         // `path` the old name, `other` the new one
  FileFlush,      // `path` the file flushed
  FolderFlush,    // `path` the folder flushed
  JournalCommit,  // `path` what the commit recorded (a state or the last rename's new name)
};

struct IoStepCounts {
  std::uint64_t renames = 0;
  std::uint64_t file_flushes = 0;
  std::uint64_t folder_flushes = 0;
  std::uint64_t journal_commits = 0;
};

// Counts one step and, in test builds, passes it to the watcher.
void note_io_step(IoStep step, std::string_view path, std::string_view other = {});

// The steps counted since the start of the process.
IoStepCounts io_step_counts();

#ifdef VLM_TEST_BUILD
// Test builds: `watcher` sees every later step, on the thread that made it, until it is cleared
// with null. One watcher at a time.
using IoStepWatcher = void (*)(void* context, IoStep step, std::string_view path, std::string_view other);
void set_io_step_watcher(IoStepWatcher watcher, void* context);
#endif

}  // namespace vlm::platform
