#include "fakes/started_environment.hpp"

#include <cstdlib>

namespace vlm::testing {

std::vector<std::string> started_environment() {
  // What a program needs of the test process to run at all: where programs are, and where
  // temporary files go (the tests' own folders lie there too).
  std::vector<const char*> taken{"PATH", "TMPDIR"};
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // GLib's allocations from malloc, which scripts/sanitize sets for every process, and the
  // runtimes' options of a sanitized run by hand.
  taken.insert(taken.end(), {"G_SLICE", "G_DEBUG", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"});
#endif
  std::vector<std::string> env;
  for (const char* name : taken) {
    if (const char* value = std::getenv(name); value != nullptr) env.push_back(std::string(name) + "=" + value);
  }
  env.emplace_back("LANG=C.UTF-8");
  return env;
}

}  // namespace vlm::testing
