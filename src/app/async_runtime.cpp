/*
 * Runs tasks from one locked queue on a fixed set of threads and hands blocking jobs to a separate
 * pool. A spawned task is queued under the mutex and runs outside it on a worker. Shutdown closes
 * the queue, joins the workers and then ends the pool.
 */
#include "app/async_runtime.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "core/logging/guarded.hpp"

namespace vlm::app {
namespace {
constexpr std::size_t kMinWorkers = 2;
}

struct AsyncRuntime::Shared {
  std::mutex mutex;
  std::condition_variable_any wake;
  std::deque<Task> queue;
  bool stopped = false;
  std::vector<std::jthread> workers;
};

AsyncRuntime::AsyncRuntime(std::size_t workers)
    : shared_(std::make_shared<Shared>()),
      blocking_(std::make_shared<BlockingPool>(kMaxBlockingThreads, kBlockingThreadKeepAlive)) {
  for (std::size_t i = 0; i < std::max(workers, std::size_t{1}); ++i) {
    // The plain pointer stays valid because the destructor joins the workers, through shutdown,
    // before it releases shared_.
    shared_->workers.push_back(threads::start_jthread("runtime", [shared = shared_.get()](std::stop_token stop) {
      while (true) {
        Task task;
        {
          std::unique_lock lock(shared->mutex);
          // After a stop request the wait answers whether work is queued, so a worker leaves only
          // once the queue is empty.
          if (!shared->wake.wait(lock, stop, [&] { return !shared->queue.empty(); })) return;
          task = std::move(shared->queue.front());
          shared->queue.pop_front();
        }
        // A task that throws ends as a logged error; the worker takes the next one.
        vlm::run_guarded("runtime task", [&] { task(stop); });
      }
    }));
  }
}

AsyncRuntime::~AsyncRuntime() { shutdown(); }

void AsyncRuntime::spawn(Task task) {
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->stopped) return;
    shared_->queue.push_back(std::move(task));
  }
  shared_->wake.notify_one();
}

void AsyncRuntime::spawn_blocking(std::function<void()> job) { blocking_->submit(std::move(job)); }

void AsyncRuntime::shutdown() {
  std::deque<Task> dropped;
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->stopped) return;
    shared_->stopped = true;
    dropped.swap(shared_->queue);
  }
  // All tokens are raised before the first join, so running tasks wind down together. The pool
  // closes last because a worker may still be waiting for a job it submitted there.
  for (auto& worker : shared_->workers) worker.request_stop();
  for (auto& worker : shared_->workers) worker.join();
  blocking_stop_.request_stop();
  blocking_->shutdown();
  // The dropped tasks go last: what they hold (a pending reply) is released outside the lock.
  dropped.clear();
}

std::size_t default_worker_count() { return std::max<std::size_t>(kMinWorkers, std::thread::hardware_concurrency()); }

}  // namespace vlm::app
