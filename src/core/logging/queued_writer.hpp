// The background front of the log file: callers queue finished lines and return at once; one
// writer thread takes them off the queue and appends them to the daily file. A line that finds
// the queue full is dropped and counted. Any thread may push.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "core/error/app_error.hpp"
#include "core/logging/daily_file.hpp"

namespace vlm::logging {

class QueuedWriter {
 public:
  struct Options {
    std::size_t capacity;
    // The thread takes nothing off the queue until `resume` (tests of a full queue).
    bool start_paused = false;
  };

  // Starts the writer thread; the I/O error when it cannot be started.
  static Result<std::shared_ptr<QueuedWriter>> start(DailyUtcFile file, Options options);
  ~QueuedWriter();
  QueuedWriter(const QueuedWriter&) = delete;
  QueuedWriter& operator=(const QueuedWriter&) = delete;

  // False when the line was dropped (queue full or writer stopped). Never waits for the disk.
  bool push(std::chrono::system_clock::time_point when, std::string line);
  // Waits until every line pushed before this call has been written and flushed.
  void flush();
  // Writes out what is queued, then ends the thread. Later pushes are dropped.
  void stop();
  void resume();
  std::size_t dropped() const;

  struct State;

 private:
  explicit QueuedWriter(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace vlm::logging
