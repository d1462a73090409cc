// The one guard every body runs behind whose abnormal end must not end the process: an exception
// escaping it (from a library, or a reply the program did not foresee) becomes the Other error
// "<what> failed: <text>", is logged once with the name of the thread it ended on, and the
// program goes on. Every thread the program starts is started here, named, with its body behind
// the guard; a body whose result has a caller runs run_guarded itself so the error reaches it.
#pragma once

#include <concepts>
#include <cstddef>
#include <exception>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

#include "core/error/app_error.hpp"

namespace vlm {
namespace threads {

// The name this thread was started under; "main" for a thread that was not started here.
std::string current_thread_name();

// Inside a catch handler: logs the exception being handled, once, with `what` and the thread's
// name, and answers the error it becomes.
AppError abnormal_end(std::string_view what) noexcept;

// Names the calling thread for the log and the system's thread list (the first 15 bytes).
void name_this_thread(const std::string& name);

#ifdef VLM_TEST_BUILD
// Test builds only: how many abnormal ends were logged so far, process-wide.
std::size_t abnormal_end_count();
// Test builds only: the next body guarded under `what` throws std::runtime_error("injected
// fault") instead of running, once; the seam through which a test makes any thread's body end
// abnormally.
void inject_fault_for_tests(std::string what);
// Throws when a fault waits for `what`.
void take_injected_fault(std::string_view what);
#endif

}  // namespace threads

// Runs `body` here. A body that answers a result answers the error instead of throwing; a body
// without a result simply ends.
template <typename F>
auto run_guarded(std::string_view what, F&& body) -> decltype(body()) {
  try {
#ifdef VLM_TEST_BUILD
    threads::take_injected_fault(what);
#endif
    return std::forward<F>(body)();
  } catch (...) {
    auto error = threads::abnormal_end(what);
    if constexpr (!std::is_void_v<decltype(body())>) return std::unexpected(std::move(error));
  }
}

// As run_guarded, but an abnormal end answers `instead`, the error the caller's users are shown
// for a step that did not finish; the exception is still logged.
template <typename F>
auto run_guarded_as(std::string_view what, AppError instead, F&& body) -> decltype(body()) {
  try {
#ifdef VLM_TEST_BUILD
    threads::take_injected_fault(what);
#endif
    return std::forward<F>(body)();
  } catch (...) {
    (void)threads::abnormal_end(what);
    return std::unexpected(std::move(instead));
  }
}

namespace threads {

// A thread named `name` whose body (with no arguments, or the jthread's stop token for
// start_jthread) runs behind run_guarded; what the body answers is dropped.
template <typename F>
std::thread start_thread(std::string name, F&& body) {
  return std::thread([name = std::move(name), body = std::forward<F>(body)]() mutable {
    name_this_thread(name);
    run_guarded(name + " thread", [&] { (void)body(); });
  });
}

template <typename F>
std::jthread start_jthread(std::string name, F&& body) {
  return std::jthread([name = std::move(name), body = std::forward<F>(body)](std::stop_token stop) mutable {
    name_this_thread(name);
    run_guarded(name + " thread", [&] {
      if constexpr (std::invocable<F&, std::stop_token>) {
        (void)body(stop);
      } else {
        (void)body();
      }
    });
  });
}

}  // namespace threads
}  // namespace vlm
