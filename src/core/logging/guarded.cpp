/*
 * Turns the exception being handled into an AppError and a log line, and keeps the thread names
 * those lines carry. Each thread holds its own name, while the count of abnormal ends is shared by
 * the process. Test builds add a list of faults to be thrown by name.
 */
#include "core/logging/guarded.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "core/logging/logging.hpp"

namespace vlm::threads {
namespace {

// Linux allows 16 bytes for a thread name with its terminator and refuses a longer one outright,
// so the name is cut first.
constexpr std::size_t kSystemNameBytes = 15;
constexpr std::string_view kTarget = "velmora_lib::threads";

thread_local std::string t_name;
std::atomic<std::size_t> g_abnormal_ends{0};

std::string exception_text(const std::exception_ptr& thrown) {
  try {
    std::rethrow_exception(thrown);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

std::string current_thread_name() { return t_name.empty() ? std::string("main") : t_name; }

void name_this_thread(const std::string& name) {
  t_name = name;
  pthread_setname_np(pthread_self(), name.substr(0, kSystemNameBytes).c_str());
}

AppError abnormal_end(std::string_view what) noexcept {
  std::string text = std::string(what) + " failed: ";
  try {
    // Relies on running inside a catch handler, where current_exception() is set. A "log writer
    // thread" body that throws "x" gives "log writer thread failed: x".
    text += exception_text(std::current_exception());
    logging::log(logging::Level::Error, kTarget, "a body ended abnormally and was stopped",
                 {{"thread", current_thread_name()}, {"error", text}});
  } catch (...) {
    // Out of memory while reporting: the error keeps what it has; there is nowhere left to log.
  }
  g_abnormal_ends.fetch_add(1);
  return AppError::other(std::move(text));
}

#ifdef VLM_TEST_BUILD
namespace {
std::mutex g_fault_mutex;
std::vector<std::string> g_faults;
std::atomic<bool> g_fault_waits{false};
}  // namespace

std::size_t abnormal_end_count() { return g_abnormal_ends.load(); }

void inject_fault_for_tests(std::string what) {
  std::lock_guard lock(g_fault_mutex);
  g_faults.push_back(std::move(what));
  g_fault_waits = true;
}

void take_injected_fault(std::string_view what) {
  // Lets guarded bodies skip the mutex while no fault is waiting.
  if (!g_fault_waits.load()) return;
  {
    std::lock_guard lock(g_fault_mutex);
    const auto found = std::ranges::find(g_faults, what);
    if (found == g_faults.end()) return;
    // Removes a single entry, so a fault injected twice under one name fires twice.
    g_faults.erase(found);
    g_fault_waits = !g_faults.empty();
  }
  throw std::runtime_error("injected fault");
}
#endif

}  // namespace vlm::threads
