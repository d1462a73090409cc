// The asynchronous runtime of the commands and start-up tasks: a fixed pool of worker threads
// taking tasks from one unbounded queue, and beside it the blocking pool for the database and
// file work of commands. A task gets a stop token that is raised when the runtime shuts down;
// tasks still queued then are dropped without running. Any thread may spawn.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <utility>

#include "app/blocking_pool.hpp"
#include "app/command_call.hpp"
#include "core/error/app_error.hpp"
#include "core/logging/guarded.hpp"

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
  // Runs `job` on the blocking pool. After shutdown the job is dropped.
  void spawn_blocking(std::function<void()> job);
  // Raises every task's stop token, drops what is still queued and waits for the running tasks
  // and blocking jobs.
  void shutdown();

  BlockingPool& blocking_pool() { return *blocking_; }
  // Raised when the runtime shuts down, before it waits for the blocking jobs: long outside work
  // on the pool (a download) stops on it instead of holding the shutdown.
  std::stop_token blocking_stop() const { return blocking_stop_.get_token(); }

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<BlockingPool> blocking_;
  std::stop_source blocking_stop_;
};

// The number of workers for this machine (at least two, so one slow command never holds all).
std::size_t default_worker_count();

// The runtime as managed state, so every command's glue finds it.
struct CommandRuntime {
  std::shared_ptr<AsyncRuntime> runtime;
};

// Runs a blocking body where it is called; a body that ends abnormally (an exception escaping a
// library) becomes the Other error carrying the description, instead of ending the process.
template <typename F>
auto run_guarded(F&& body) -> decltype(body()) {
  return vlm::run_guarded("blocking task", std::forward<F>(body));
}

// Runs a command's database and file work on the blocking pool and answers the call from there:
// the command's worker is free as soon as this returns, so long applies, scans or downloads never
// hold the workers that every other command needs. `finish` turns the body's result into the
// answer; the call is taken over. Without a runtime (a call outside the program) the body runs
// here.
template <typename F, typename Finish>
void run_blocking(CommandCall& call, F body, Finish finish) {
  auto owned = std::make_shared<CommandCall>(std::move(call));
  auto job = [owned, body = std::move(body), finish = std::move(finish)]() mutable { finish(*owned, run_guarded(body)); };
  auto* runtime = owned->app().template try_state<CommandRuntime>();
  if (runtime != nullptr && runtime->runtime) {
    runtime->runtime->spawn_blocking(std::move(job));
  } else {
    job();
  }
}

// The usual answer: the body's JSON text, or null for a body without a result.
template <typename F>
void run_blocking(CommandCall& call, F body) {
  run_blocking(call, std::move(body), [](CommandCall& owned, auto result) { owned.answer(result); });
}

// Runs long outside work (a download) on the blocking pool as `run_blocking` does, with a stop
// token raised when the runtime shuts down; answers the call from there.
template <typename F>
void run_blocking_task(CommandCall& call, F body) {
  auto* runtime = call.app().template try_state<CommandRuntime>();
  const std::stop_token stop = runtime != nullptr && runtime->runtime ? runtime->runtime->blocking_stop()
                                                                      : std::stop_token{};
  run_blocking(call, [body = std::move(body), stop]() mutable { return body(stop); });
}

// Runs a body that waits on outside work (a web search) as a task of the runtime, with the task's
// stop token raised when the runtime shuts down; answers the call from there.
template <typename F>
void run_task(CommandCall& call, F body) {
  auto owned = std::make_shared<CommandCall>(std::move(call));
  auto* runtime = owned->app().template try_state<CommandRuntime>();
  if (runtime == nullptr || !runtime->runtime) {
    owned->answer(run_guarded([&] { return body(std::stop_token{}); }));
    return;
  }
  runtime->runtime->spawn([owned, body = std::move(body)](std::stop_token stop) mutable {
    owned->answer(run_guarded([&] { return body(stop); }));
  });
}

}  // namespace vlm::app
