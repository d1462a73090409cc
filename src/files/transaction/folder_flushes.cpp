/*
 * Collects the folders changed by renames and makes their entries durable with fsync. note_rename
 * fills folders_, flush_folder_now takes out one folder early, and flush_all flushes the rest, on
 * several threads when there are many. A folder leaves the set only after a successful flush, so a
 * failed call can be repeated.
 */
#include "files/transaction/folder_flushes.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "core/logging/guarded.hpp"
#include "core/paths/paths.hpp"
#include "core/platform/io_events.hpp"
#include "core/platform/unique_fd.hpp"

namespace vlm::transaction {

namespace {

namespace fs = std::filesystem;

// Flushes of distinct folders wait on the disk independently; a few at once keep it busy.
constexpr std::size_t kFlushThreads = 8;
constexpr std::size_t kFoldersPerThread = 16;

// Flushes one folder; a folder no longer at its path is not an error.
Status flush_one(const std::string& folder) {
  platform::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) {
    // A folder that was renamed or removed since it was noted ends here.
    if (errno == ENOENT) return {};
    return fail(AppError::io_from_errno(errno, paths::display_path(folder)));
  }
  if (::fsync(fd.get()) != 0) return fail(AppError::io_from_errno(errno, paths::display_path(folder)));
  platform::note_io_change(platform::IoChange::FolderFlush, fd.get(), {});
  platform::note_io_step(platform::IoStep::FolderFlush, folder);
  return {};
}

// Works on the text alone: "/a/b" gives "/a".
std::string parent_of(std::string_view path) { return fs::path(std::string(path)).parent_path().native(); }

}  // namespace

void FolderFlushes::note_rename(std::string_view from, std::string_view to) {
  folders_.insert(parent_of(from));
  folders_.insert(parent_of(to));
}

Status FolderFlushes::flush_folder_now(std::string_view folder) {
  // The text must match what parent_of produced; a folder not in the set succeeds without touching
  // the disk.
  const auto found = folders_.find(std::string(folder));
  if (found == folders_.end()) return {};
  if (auto ok = flush_one(*found); !ok) return ok;
  folders_.erase(found);
  return {};
}

Status FolderFlushes::flush_all() {
  const std::vector<std::string> folders(folders_.begin(), folders_.end());
  // Rounded up: 16 folders need one thread, 17 need two, and from 113 on it is eight.
  const std::size_t threads = std::min(kFlushThreads, (folders.size() + kFoldersPerThread - 1) / kFoldersPerThread);
  std::atomic<std::size_t> next{0};
  std::mutex failure_mutex;
  Status failure;
  const auto work = [&] {
    for (std::size_t i = next++; i < folders.size(); i = next++) {
      if (auto ok = flush_one(folders[i]); !ok) {
        std::lock_guard lock(failure_mutex);
        // Only the first failure is kept; the workers still go through the remaining folders.
        if (failure) failure = std::move(ok);
      }
    }
  };
  if (threads <= 1) {
    work();
  } else {
    std::vector<std::jthread> pool;
    pool.reserve(threads);
    for (std::size_t t = 0; t < threads; ++t) pool.push_back(threads::start_jthread("folder flush", work));
  }
  // The pool has been joined, so no lock is needed. On failure every folder stays noted.
  if (!failure) return failure;
  folders_.clear();
  return {};
}

}  // namespace vlm::transaction
