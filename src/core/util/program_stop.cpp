#include "core/util/program_stop.hpp"

#include <atomic>
#include <mutex>

namespace vlm::util {
namespace {

struct ProgramStop {
  std::mutex mutex;
  std::stop_source source;
  // Whether `source` was raised, read without the lock: long work asks at every chunk and entry.
  std::atomic<bool> raised{false};
};

ProgramStop& state() {
  // Never destroyed: threads that outlive main's return may still ask.
  static auto* stop = new ProgramStop;
  return *stop;
}

}  // namespace

std::stop_token program_stop() {
  auto& stop = state();
  std::lock_guard lock(stop.mutex);
  return stop.source.get_token();
}

bool program_stopping() { return state().raised.load(std::memory_order_acquire); }

bool job_stopping(const std::stop_token& cancel) { return cancel.stop_requested() || program_stopping(); }

void request_program_stop() {
  std::stop_source source;
  {
    auto& stop = state();
    std::lock_guard lock(stop.mutex);
    source = stop.source;
    stop.raised.store(true, std::memory_order_release);
  }
  // Outside the lock: a callback registered on the token may ask for the token again.
  source.request_stop();
}

JobStop::JobStop(const std::stop_token& cancel)
    : from_cancel_(cancel, Raise{source_}), from_program_(program_stop(), Raise{source_}) {}

#ifdef VLM_TEST_BUILD
void reset_program_stop() {
  auto& stop = state();
  std::lock_guard lock(stop.mutex);
  stop.source = std::stop_source();
  stop.raised.store(false, std::memory_order_release);
}
#endif

}  // namespace vlm::util
