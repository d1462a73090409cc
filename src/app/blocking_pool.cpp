#include "app/blocking_pool.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "core/logging/guarded.hpp"

namespace vlm::app {

struct BlockingPool::Shared {
  std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable all_ended;
  std::deque<std::function<void()>> queue;
  std::size_t max_threads = 1;
  std::chrono::milliseconds keep_alive{0};
  std::size_t live = 0;
  std::size_t idle = 0;
  bool stopped = false;
};

namespace {

void work(const std::shared_ptr<BlockingPool::Shared>& shared) {
  std::unique_lock lock(shared->mutex);
  while (true) {
    if (!shared->queue.empty()) {
      auto job = std::move(shared->queue.front());
      shared->queue.pop_front();
      lock.unlock();
      // A job that throws ends as a logged error; the thread stays in the pool.
      vlm::run_guarded("blocking job", job);
      job = nullptr;  // what the job held goes before the lock is taken again
      lock.lock();
      continue;
    }
    if (shared->stopped) break;
    ++shared->idle;
    const bool woken = shared->wake.wait_for(lock, shared->keep_alive,
                                             [&] { return !shared->queue.empty() || shared->stopped; });
    --shared->idle;
    if (!woken) break;  // idle for the whole keep-alive: retire
  }
  --shared->live;
  shared->all_ended.notify_all();
}

}  // namespace

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds keep_alive)
    : shared_(std::make_shared<Shared>()) {
  shared_->max_threads = std::max<std::size_t>(max_threads, 1);
  shared_->keep_alive = keep_alive;
}

BlockingPool::~BlockingPool() { shutdown(); }

void BlockingPool::submit(std::function<void()> job) {
  bool start_thread = false;
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->stopped) return;
    shared_->queue.push_back(std::move(job));
    // Every queued job beyond the idle threads gets a new thread while the bound allows.
    if (shared_->queue.size() > shared_->idle && shared_->live < shared_->max_threads) {
      ++shared_->live;
      start_thread = true;
    }
  }
  if (start_thread) {
    threads::start_thread("blocking", [shared = shared_] { work(shared); }).detach();
  } else {
    shared_->wake.notify_one();
  }
}

void BlockingPool::shutdown() {
  std::deque<std::function<void()>> dropped;
  {
    std::unique_lock lock(shared_->mutex);
    shared_->stopped = true;
    dropped.swap(shared_->queue);
    shared_->wake.notify_all();
    shared_->all_ended.wait(lock, [&] { return shared_->live == 0; });
  }
  dropped.clear();
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->live;
}

}  // namespace vlm::app
