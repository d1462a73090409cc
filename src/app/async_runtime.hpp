// The asynchronous runtime of the commands and start-up tasks: a fixed pool of worker threads
// taking tasks from one unbounded queue. A task gets a stop token that is raised when the
// runtime shuts down; tasks still queued then are dropped without running. Any thread may spawn.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <utility>

#include "error/app_error.hpp"

namespace vlm::app {

class AsyncRuntime {
 public:
  using Task = std::function<void(std::stop_token)>;

  explicit AsyncRuntime(std::size_t workers);
  ~AsyncRuntime();
  AsyncRuntime(const AsyncRuntime&) = delete;
  AsyncRuntime& operator=(const AsyncRuntime&) = delete;

  // Queues `task`; nothing waits for it. After shutdown the task is dropped.
  void spawn(Task task);
  // Raises every task's stop token, drops what is still queued and waits for the running tasks.
  void shutdown();

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

// The number of workers for this machine (at least two, so one slow command never holds all).
std::size_t default_worker_count();

// The runtime as managed state, so every command's glue finds it.
struct CommandRuntime {
  std::shared_ptr<AsyncRuntime> runtime;
};

// Runs database and file work of a command. With threads for tasks the work runs right here on
// the task's worker; what this adds is that a body that ends abnormally (an exception escaping
// a library) becomes the Other error carrying the description, instead of ending the process.
template <typename F>
auto run_blocking(F&& body) -> decltype(body()) {
  try {
    return std::forward<F>(body)();
  } catch (const std::exception& e) {
    return std::unexpected(AppError::other(std::string("blocking task failed: ") + e.what()));
  } catch (...) {
    return std::unexpected(AppError::other("blocking task failed: unknown exception"));
  }
}

}  // namespace vlm::app
