// Racing a piece of work against a cancellation token and a time limit. Private to the automatic
// publication; the header exists so its tests reach it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string_view>
#include <utility>

#include "core/error/app_error.hpp"
#include "core/logging/guarded.hpp"

namespace vlm::manager_publication {

// Runs `work` on a thread of its own and waits for it, for `cancel` (Cancelled) or for the limit
// (`on_limit`), whichever comes first. The work is told to stop and is joined either way, so
// nothing of it outlives the call; work that ends abnormally answers its Other error.
template <class T, class Work>
Result<T> race_against(std::string_view what, Work&& work, std::chrono::milliseconds limit, std::stop_token cancel,
                       AppError on_limit) {
  std::mutex mutex;
  std::condition_variable_any ready;
  std::optional<Result<T>> result;
  std::stop_source stop;
  auto worker = threads::start_thread(std::string(what), [&] {
    auto done = run_guarded(what, [&]() -> Result<T> { return work(stop.get_token()); });
    {
      std::lock_guard lock(mutex);
      result = std::move(done);
    }
    ready.notify_all();
  });
  bool finished = false;
  {
    std::unique_lock lock(mutex);
    finished = ready.wait_until(lock, cancel, std::chrono::steady_clock::now() + limit, [&] { return result.has_value(); });
  }
  if (!finished) stop.request_stop();
  worker.join();
  if (finished) return std::move(*result);
  if (cancel.stop_requested()) return fail(AppError::cancelled());
  return fail(std::move(on_limit));
}

}  // namespace vlm::manager_publication
