#include "core/util/program_stop.hpp"

#include <mutex>

namespace vlm::util {
namespace {

struct ProgramStop {
  std::mutex mutex;
  std::stop_source source;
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

bool program_stopping() { return program_stop().stop_requested(); }

bool job_stopping(const std::stop_token& cancel) { return cancel.stop_requested() || program_stopping(); }

void request_program_stop() {
  std::stop_source source;
  {
    auto& stop = state();
    std::lock_guard lock(stop.mutex);
    source = stop.source;
  }
  // Outside the lock: a callback registered on the token may ask for the token again.
  source.request_stop();
}

#ifdef VLM_TEST_BUILD
void reset_program_stop() {
  auto& stop = state();
  std::lock_guard lock(stop.mutex);
  stop.source = std::stop_source();
}
#endif

}  // namespace vlm::util
