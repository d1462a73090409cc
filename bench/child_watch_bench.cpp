// Child supervision benchmark: what the supervised run of a child costs beyond the child's own run.
// `/bin/true` is run through run_and_capture (its own process group, its output read to the end, a
// watch thread beside it that polls for cancellation, the deadline and a stop request) and, as the
// yardstick, spawned and waited for plainly (posix_spawn, waitpid); the supervised run is taken as
// 7-Zip's children are started (posix_spawn) and as the RAR decoders are (forked under an
// address-space limit). The three are taken in turn, run after run, so that a drift of the
// machine's speed touches each alike. Prints the mean and the median per child of each, and what
// the supervision adds to the yardstick.
//
//   bench_child_watch [runs]   (default 100)

#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "core/platform/child_process.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kProgram = "/bin/true";

double milliseconds_of(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double supervised(std::optional<std::uint64_t> address_space_limit) {
  vlm::platform::ChildCommand command;
  command.program = kProgram;
  command.env = vlm::platform::minimal_environment();
  command.address_space_limit = address_space_limit;
  const auto start = Clock::now();
  auto run = vlm::platform::run_and_capture(command, 1 << 16, std::chrono::seconds(30), {});
  const double took = milliseconds_of(Clock::now() - start);
  if (!run || !run->exit.success()) {
    std::fprintf(stderr, "the supervised run of %s failed\n", kProgram);
    std::exit(1);
  }
  return took;
}

double plain() {
  char* argv[] = {const_cast<char*>(kProgram), nullptr};
  const auto start = Clock::now();
  pid_t pid = -1;
  if (posix_spawn(&pid, kProgram, nullptr, nullptr, argv, environ) != 0) {
    std::fprintf(stderr, "cannot start %s\n", kProgram);
    std::exit(1);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  const double took = milliseconds_of(Clock::now() - start);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s failed\n", kProgram);
    std::exit(1);
  }
  return took;
}

struct Figures {
  double mean = 0;
  double median = 0;
};

Figures figures_of(std::vector<double> times) {
  std::sort(times.begin(), times.end());
  const double mean = std::accumulate(times.begin(), times.end(), 0.0) / static_cast<double>(times.size());
  const std::size_t mid = times.size() / 2;
  const double median = times.size() % 2 != 0 ? times[mid] : (times[mid - 1] + times[mid]) / 2;
  return {mean, median};
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 100;
  // Far above what `true` maps, as the decoders' limit is far above theirs.
  constexpr std::uint64_t kLimit = 1ull << 30;
  std::vector<double> spawned, limited, yardstick;
  // One of each first, not timed: the program's pages in the cache, the watch's thread machinery.
  supervised(std::nullopt);
  supervised(kLimit);
  plain();
  for (int i = 0; i < runs; ++i) {
    spawned.push_back(supervised(std::nullopt));
    limited.push_back(supervised(kLimit));
    yardstick.push_back(plain());
  }
  const auto base = figures_of(yardstick);
  std::printf("%d runs of %s, per child (mean / median):\n", runs, kProgram);
  std::printf("  plain spawn and wait:             %.3f / %.3f ms\n", base.mean, base.median);
  for (const auto& [name, times] :
       {std::pair{"supervised, posix_spawn:", &spawned}, std::pair{"supervised, forked with a limit:", &limited}}) {
    const auto f = figures_of(*times);
    std::printf("  %-33s %.3f / %.3f ms, %+.3f / %+.3f ms beyond plain\n", name, f.mean, f.median, f.mean - base.mean,
                f.median - base.median);
  }
  return 0;
}
