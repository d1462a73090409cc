/*
 * Passes log lines from many threads to one writer thread through a bounded queue under a single
 * mutex. The writer takes the whole queue at once and writes it unlocked, so callers do not wait
 * for the disk. The counters pushed and written let flush() tell when earlier lines are done, and
 * stop() lets the thread empty the queue before joining it.
 */
#include "core/logging/queued_writer.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "core/logging/guarded.hpp"

namespace vlm::logging {

struct QueuedWriter::State {
  State(DailyUtcFile f, Options o) : file(std::move(f)), options(o), paused(o.start_paused) {}

  DailyUtcFile file;  // only the writer thread touches it once running
  Options options;
  mutable std::mutex mutex;
  std::condition_variable wake;      // lines queued, resume, or stop
  std::condition_variable progress;  // lines written
  std::deque<std::pair<std::chrono::system_clock::time_point, std::string>> queue;
  std::uint64_t pushed = 0;   // lines accepted so far
  std::uint64_t written = 0;  // accepted lines taken and written (or failed to write)
  std::size_t dropped = 0;
  bool paused;
  bool stopping = false;
  bool finished = false;  // the thread has left its loop
  std::thread thread;

  void run() {
    std::unique_lock lock(mutex);
    while (true) {
      // A stop overrides a pause, so lines queued while paused are still written before the thread
      // ends.
      wake.wait(lock, [&] { return stopping || (!paused && !queue.empty()); });
      if (queue.empty() || (paused && !stopping)) {
        if (stopping) break;
        continue;
      }
      // Taking the batch empties the queue, so capacity limits the waiting lines and not those
      // being written.
      auto batch = std::exchange(queue, {});
      lock.unlock();
      for (const auto& [when, line] : batch) {
        // A line that cannot be written is lost; logging has nowhere to report its own failure.
        (void)file.write(when, line);
      }
      (void)file.flush();
      lock.lock();
      // Counted after the file flush, and for failed lines too; otherwise flush() would wait for
      // them forever.
      written += batch.size();
      progress.notify_all();
    }
    finished = true;
    progress.notify_all();
  }
};

QueuedWriter::QueuedWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}

Result<std::shared_ptr<QueuedWriter>> QueuedWriter::start(DailyUtcFile file, Options options) {
  auto writer = std::shared_ptr<QueuedWriter>(new QueuedWriter(std::make_unique<State>(std::move(file), options)));
  try {
    // The thread borrows a plain pointer to the state; the destructor joins through stop() before
    // the state is freed.
    writer->state_->thread = threads::start_thread("log writer", [state = writer->state_.get()] { state->run(); });
  } catch (const std::system_error& e) {
    return fail(AppError::io(std::string("start log writer thread: ") + e.what()));
  }
  return writer;
}

QueuedWriter::~QueuedWriter() { stop(); }

bool QueuedWriter::push(std::chrono::system_clock::time_point when, std::string line) {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stopping || state_->queue.size() >= state_->options.capacity) {
      ++state_->dropped;
      return false;
    }
    state_->queue.emplace_back(when, std::move(line));
    ++state_->pushed;
  }
  state_->wake.notify_one();
  return true;
}

void QueuedWriter::flush() {
  std::unique_lock lock(state_->mutex);
  // Lines pushed after this point are not waited for: with 10 pushed and 7 written, this returns
  // once written reaches 10. While paused it waits for a resume or stop.
  const std::uint64_t target = state_->pushed;
  state_->progress.wait(lock, [&] { return state_->written >= target || state_->finished; });
}

void QueuedWriter::stop() {
  {
    std::lock_guard lock(state_->mutex);
    // Keeps a second call, such as the destructor's after an explicit stop, from joining again.
    if (state_->stopping) return;
    state_->stopping = true;
  }
  // The mutex is released by now, as the writer needs it to finish before the join can return.
  state_->wake.notify_all();
  if (state_->thread.joinable()) state_->thread.join();
}

void QueuedWriter::resume() {
  {
    std::lock_guard lock(state_->mutex);
    state_->paused = false;
  }
  state_->wake.notify_all();
}

std::size_t QueuedWriter::dropped() const {
  std::lock_guard lock(state_->mutex);
  return state_->dropped;
}

}  // namespace vlm::logging
