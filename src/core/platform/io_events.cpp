/*
 * Counts durability steps in process-wide atomics and, in test builds, reports steps and disk
 * changes to two separate watchers. Each watcher has its own mutex, function and context, so one
 * can be set without the other. Both are called on the noting thread, with their mutex held.
 */
#include "core/platform/io_events.hpp"

#include <fcntl.h>

#include <atomic>
#include <mutex>
#include <string>

#include "core/platform/fd_path.hpp"

namespace vlm::platform {

namespace {

// Relaxed order is enough because the counters are plain totals that guard no other data.
std::atomic<std::uint64_t> renames{0};
std::atomic<std::uint64_t> file_flushes{0};
std::atomic<std::uint64_t> folder_flushes{0};
std::atomic<std::uint64_t> journal_commits{0};

#ifdef VLM_TEST_BUILD
std::mutex watcher_mutex;
IoStepWatcher watcher_fn = nullptr;
void* watcher_context = nullptr;

std::mutex change_mutex;
IoChangeWatcher change_fn = nullptr;
void* change_context = nullptr;

std::string resolve(int dir_fd, std::string_view name) {
  if (dir_fd == AT_FDCWD) return std::string(name);
  // For a descriptor open on /a, the name "b" gives "/a/b" and an empty name "/a"; an unresolvable
  // descriptor leaves "/b".
  std::string path = descriptor_path(dir_fd).value_or("");
  if (!name.empty()) path.append("/").append(name);
  return path;
}
#endif

}  // namespace

void note_io_step(IoStep step, std::string_view path, std::string_view other) {
  switch (step) {
    case IoStep::Rename: renames.fetch_add(1, std::memory_order_relaxed); break;
    case IoStep::FileFlush: file_flushes.fetch_add(1, std::memory_order_relaxed); break;
    case IoStep::FolderFlush: folder_flushes.fetch_add(1, std::memory_order_relaxed); break;
    case IoStep::JournalCommit: journal_commits.fetch_add(1, std::memory_order_relaxed); break;
  }
#ifdef VLM_TEST_BUILD
  // Held during the call, so a watcher must not note a step or set the step watcher itself: the
  // mutex is not recursive.
  std::lock_guard lock(watcher_mutex);
  if (watcher_fn) watcher_fn(watcher_context, step, path, other);
#else
  (void)path;
  (void)other;
#endif
}

IoStepCounts io_step_counts() {
  // Four separate loads: steps noted meanwhile may show in one count and not in another.
  return IoStepCounts{.renames = renames.load(std::memory_order_relaxed),
                      .file_flushes = file_flushes.load(std::memory_order_relaxed),
                      .folder_flushes = folder_flushes.load(std::memory_order_relaxed),
                      .journal_commits = journal_commits.load(std::memory_order_relaxed)};
}

#ifdef VLM_TEST_BUILD
void note_io_change(IoChange change, int dir_fd, std::string_view name, int to_dir_fd, std::string_view to_name) {
  std::lock_guard lock(change_mutex);
  // Tested before the paths are resolved, which spares the /proc reads when nobody watches.
  if (!change_fn) return;
  const std::string path = resolve(dir_fd, name);
  const std::string other = change == IoChange::Rename ? resolve(to_dir_fd, to_name) : std::string();
  change_fn(change_context, change, path, other);
}

void set_io_change_watcher(IoChangeWatcher watcher, void* context) {
  std::lock_guard lock(change_mutex);
  change_fn = watcher;
  change_context = context;
}

void set_io_step_watcher(IoStepWatcher watcher, void* context) {
  // Waits for a running watcher call, so once this returns the old context is no longer in use.
  std::lock_guard lock(watcher_mutex);
  watcher_fn = watcher;
  watcher_context = context;
}
#endif

}  // namespace vlm::platform
