// A run of this binary stopped as a developer or a CI stops it, once a window test has run the
// shell's main loop in the process: Ctrl+C in its terminal (SIGINT), or the SIGTERM of a desktop
// session's end or a time limit. The run ends by the signal, at once, with the status that says so,
// rather than going on to its last test.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <ostream>
#include <string>

#include "support/desktop_session.hpp"

namespace vlm::e2e {
namespace {

using namespace std::chrono_literals;

// Far longer than the window test takes, under a sanitizer on a loaded machine too.
constexpr auto kWindowTestWait = 300s;
// A run that a developer stops has ended well within this.
constexpr auto kStopBound = 5s;

// The end of the window test, passed or failed, as GoogleTest reports it: its name and how long it took.
const std::string kWindowTestEnded = "] ShellChannel.CommandsRepliesAndEventsCrossThreads (";

struct StopCase {
  std::string name;
  int signal;
};

void PrintTo(const StopCase& c, std::ostream* out) { *out << c.name; }

class StoppedRun : public ::testing::TestWithParam<StopCase> {};

TEST_P(StoppedRun, EndsByTheSignalOnceAWindowInTheProcessHasRun) {
  const int signal_number = GetParam().signal;
  int output[2];
  ASSERT_EQ(::pipe2(output, O_CLOEXEC), 0);
  // The window test in the run's process first, then a test that starts the program, during which
  // the signal comes.
  ChildProcess run({std::filesystem::read_symlink("/proc/self/exe").string(), "--gtest_filter=ShellChannel.*:Startup.*",
                    "--gtest_color=no"},
                   isolated_environment(), -1, true, {}, output[1]);
  ::close(output[1]);
  std::string said;
  read_until(output[0], std::chrono::steady_clock::now() + kWindowTestWait, said, [](const std::string& text) {
    const auto passed = text.find(kWindowTestEnded);
    return passed != std::string::npos && text.find("[ RUN      ]", passed) != std::string::npos;
  });
  ::close(output[0]);
  ASSERT_NE(said.find(kWindowTestEnded), std::string::npos) << said;
  ASSERT_NE(said.find("[ RUN      ]", said.find(kWindowTestEnded)), std::string::npos) << said;

  ASSERT_EQ(::kill(run.pid(), signal_number), 0);
  EXPECT_EQ(run.wait_for_exit(kStopBound), 128 + signal_number)
      << "the run did not end by SIG" << sigabbrev_np(signal_number) << " (-1: not within " << kStopBound.count() << " s)";
}

INSTANTIATE_TEST_SUITE_P(Stopped, StoppedRun, ::testing::Values(StopCase{"ByCtrlC", SIGINT}, StopCase{"BySigterm", SIGTERM}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace vlm::e2e
