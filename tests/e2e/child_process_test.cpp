// A process that a window test starts (Xvfb, the driver, the program, a command run to its end)
// starts as a desktop session starts a program: every signal at its default and none blocked, and
// only the signals the test asks for ignored, whatever the test process holds. The test process may
// itself have been started with signals ignored (under nohup, as a script's background job), and a
// web view that a test ran in it ignores SIGPIPE for the rest of the process's life; a program
// started with a termination signal ignored moves into a session of its own, which a test of a
// program started with the defaults would then not find.
#include <signal.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "desktop_session.hpp"
#include "page_helpers.hpp"

namespace vlm::e2e {
namespace {

using namespace std::chrono_literals;

// Far longer than a fork and an exec take on a loaded machine.
constexpr auto kExecWait = 10s;

// The test process's signals as a nohup start or a script's background job leaves them, with
// SIGPIPE ignored as a web view leaves it and SIGUSR1 blocked; put back at the end.
class SignalsOfTheTestProcess {
 public:
  SignalsOfTheTestProcess() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    for (size_t i = 0; i < kIgnored.size(); ++i) ::sigaction(kIgnored[i], &ignore, &saved_[i]);
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    ::pthread_sigmask(SIG_BLOCK, &blocked, &saved_mask_);
  }
  ~SignalsOfTheTestProcess() {
    ::pthread_sigmask(SIG_SETMASK, &saved_mask_, nullptr);
    for (size_t i = 0; i < kIgnored.size(); ++i) ::sigaction(kIgnored[i], &saved_[i], nullptr);
  }
  SignalsOfTheTestProcess(const SignalsOfTheTestProcess&) = delete;
  SignalsOfTheTestProcess& operator=(const SignalsOfTheTestProcess&) = delete;

  static constexpr std::array kIgnored{SIGHUP, SIGINT, SIGQUIT, SIGPIPE};

 private:
  std::array<struct sigaction, kIgnored.size()> saved_{};
  sigset_t saved_mask_{};
};

struct StartCase {
  std::string name;
  std::vector<int> ignored;  // what the test asks the child to start with ignored
};

void PrintTo(const StartCase& c, std::ostream* out) { *out << c.name; }

class ChildProcessStart : public ::testing::TestWithParam<StartCase> {};

TEST_P(ChildProcessStart, TakesOnlyTheIgnoredSignalsItIsGivenAndNoneOfTheTestProcess) {
  const StartCase& c = GetParam();
  ChildProcess child = [&] {
    SignalsOfTheTestProcess held;
    return ChildProcess({"/bin/sleep", "60"}, {}, -1, true, c.ignored);
  }();
  // Read once it runs sleep: the signals it holds then are the ones its exec left it.
  ASSERT_TRUE(wait_for([&] { return process_entry(child.pid()).value_or(ProcessEntry{}).executable.filename() == "sleep"; },
                       kExecWait))
      << "the child never ran sleep";
  EXPECT_EQ(signals_in_status(child.pid(), "SigIgn"), std::optional(c.ignored));
  EXPECT_EQ(signals_in_status(child.pid(), "SigBlk"), std::optional(std::vector<int>{}));
}

INSTANTIATE_TEST_SUITE_P(Started, ChildProcessStart,
                         ::testing::Values(StartCase{"WithTheDefaults", {}}, StartCase{"UnderNohup", {SIGHUP}},
                                           StartCase{"AsABackgroundJob", {SIGINT, SIGQUIT}}),
                         [](const auto& info) { return info.param.name; });

// The hexadecimal mask of the `field` line (SigIgn, SigBlk...) of a /proc status text; empty without one.
std::string mask_in(const std::string& status, const std::string& field) {
  std::istringstream lines(status);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(field + ":\t")) return line.substr(field.size() + 2);
  }
  return {};
}

TEST(ProgramRunToItsEnd, TakesNoSignalOfTheTestProcess) {
  const ProgramRun run = [] {
    SignalsOfTheTestProcess held;
    return run_to_end({"/bin/cat", "/proc/self/status"}, {}, kExecWait);
  }();
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(mask_in(run.output, "SigIgn"), "0000000000000000") << run.output;
  EXPECT_EQ(mask_in(run.output, "SigBlk"), "0000000000000000") << run.output;
}

TEST(ProgramRunToItsEnd, GivesAllItWroteAndHowItEnded) {
  // Many times what a pipe holds, so that the program waits for the test to read on.
  constexpr int kLines = 100000;
  std::string expected;
  for (int line = 1; line <= kLines; ++line) expected += std::to_string(line) + "\n";
  const ProgramRun run = run_to_end({"/bin/sh", "-c", "seq 1 \"$0\"; exit 3", std::to_string(kLines)},
                                    {"PATH=/usr/bin:/bin"}, kExecWait);
  EXPECT_EQ(run.status, 3);
  EXPECT_EQ(run.output.size(), expected.size());
  EXPECT_TRUE(run.output == expected) << "the output differs from what seq wrote";
}

}  // namespace
}  // namespace vlm::e2e
