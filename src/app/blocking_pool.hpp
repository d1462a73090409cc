// The pool that runs the blocking bodies of commands (database and file work, long applies and
// scans) apart from the command workers, so that a command waiting for its body holds no
// worker. Threads are made on demand up to a bound and retire after a while without work. Any
// thread may submit.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace vlm::app {

inline constexpr std::size_t kMaxBlockingThreads = 64;
inline constexpr std::chrono::milliseconds kBlockingThreadKeepAlive{10000};

class BlockingPool {
 public:
  BlockingPool(std::size_t max_threads, std::chrono::milliseconds keep_alive);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Runs `job` on an idle thread, a new one while below the bound, or the next one free. After
  // shutdown the job is dropped.
  void submit(std::function<void()> job);
  // Drops what is queued and waits for the running jobs to end.
  void shutdown();
  // Threads alive now (running or idle).
  std::size_t thread_count() const;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace vlm::app
