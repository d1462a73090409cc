// A blocking call that the caller may stop waiting for: the call runs on a thread of its own
// that owns everything it shares with the caller, and the caller waits for its answer only until
// a deadline passes or its stop token fires. A call that hangs (a system resolver that never
// answers) then costs a thread, never the caller's time; its late answer is dropped. Header only.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

#include "core/logging/guarded.hpp"

namespace vlm::threads {

// Runs `body` (no arguments, answers a T) on a detached thread named `name` and answers what it
// answered, or nothing when `stop` fired or `deadline` (if any) passed first. A body that ends
// abnormally answers T{} (the exception is logged), so the caller is never left waiting.
template <typename T, typename F>
std::optional<T> await_detached(std::string name, F&& body, const std::stop_token& stop,
                                std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt) {
  struct Pending {
    std::mutex mutex;
    std::condition_variable_any done;
    std::optional<T> answer;
  };
  if (stop.stop_requested()) return std::nullopt;
  auto pending = std::make_shared<Pending>();
  start_thread(name, [pending, name, body = std::forward<F>(body)]() mutable {
    auto answer = run_guarded(name, [&]() -> Result<T> { return body(); });
    {
      std::lock_guard lock(pending->mutex);
      pending->answer = answer ? std::move(*answer) : T{};
    }
    pending->done.notify_all();
  }).detach();
  std::unique_lock lock(pending->mutex);
  const auto answered = [&] { return pending->answer.has_value(); };
  const bool got = deadline ? pending->done.wait_until(lock, stop, *deadline, answered)
                            : pending->done.wait(lock, stop, answered);
  if (!got) return std::nullopt;
  return std::move(*pending->answer);
}

}  // namespace vlm::threads
