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

// Every change the file and database layers make to the disk, in the detail a power-cut replay
// needs: new files and folders, whole writes, renames, removals, the two kinds of flush and each
// database commit. The object is named by a directory descriptor and a name in it (`dir_fd`
// AT_FDCWD: `name` is a whole path; `name` empty: the descriptor itself). Noted only in test
// builds, where a watcher may read the disk before the call returns; elsewhere the calls vanish.
enum class IoChange {
  Create,       // a new, empty regular file
  Write,        // the file's content is now complete (noted just before its flush)
  Mkdir,        // a new folder
  Rename,       // `name` to `to_name`
  Remove,       // a file or an empty folder unlinked
  FileFlush,    // the file's data reached the disk
  FolderFlush,  // the names in the folder reached the disk
  DbCommit,     // a database commit reached the disk; `name` the database file
};

#ifdef VLM_TEST_BUILD
void note_io_change(IoChange change, int dir_fd, std::string_view name, int to_dir_fd = -1, std::string_view to_name = {});
// `watcher` sees every later change with the paths resolved, on the thread that made it, until it
// is cleared with null. One watcher at a time.
using IoChangeWatcher = void (*)(void* context, IoChange change, std::string_view path, std::string_view other);
void set_io_change_watcher(IoChangeWatcher watcher, void* context);
#else
inline void note_io_change(IoChange, int, std::string_view, int = -1, std::string_view = {}) {}
#endif

#ifdef VLM_TEST_BUILD
// Test builds: `watcher` sees every later step, on the thread that made it, until it is cleared
// with null. One watcher at a time.
using IoStepWatcher = void (*)(void* context, IoStep step, std::string_view path, std::string_view other);
void set_io_step_watcher(IoStepWatcher watcher, void* context);
#endif

}  // namespace vlm::platform
