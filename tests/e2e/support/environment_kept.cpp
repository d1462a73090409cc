// The test process's environment and its termination signals, as its tests find them. Before the
// first test the process has taken the environment its tests start from in place of the shell's
// (the shared test main does, vlm::testing::take_own_environment), so that a window in it meets
// what a program the tests start meets; here it keeps its own handling of SIGTERM, SIGINT and
// SIGHUP for good, whatever runs the shell's main loop in it. Every test then leaves both as it found them: the programs that later tests start
// inherit the environment (isolated_environment), GTK reads it when a window opens in this process,
// and a Ctrl+C or the SIGTERM that ends a run has to end it. A variable or a signal's handling that
// one test changed and left would change what every later one runs with, and a test's verdict
// would hang on the tests that ran before it in the process.
#include <signal.h>

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <string>

#include "shell/termination.hpp"

extern char** environ;

namespace {

// The signals that end a run: a desktop session's end or a CI's time limit, Ctrl+C in the
// terminal, the terminal closed under it.
constexpr std::array kEndingSignals{SIGTERM, SIGINT, SIGHUP};

using Handlers = std::array<void (*)(int), kEndingSignals.size()>;

Handlers ending_handlers() {
  Handlers handlers{};
  for (std::size_t i = 0; i < kEndingSignals.size(); ++i) {
    struct sigaction action {};
    ::sigaction(kEndingSignals[i], nullptr, &action);
    handlers[i] = action.sa_handler;  // sa_sigaction's place too: the two share it
  }
  return handlers;
}

std::string described(void (*handler)(int)) {
  if (handler == SIG_DFL) return "at its default";
  if (handler == SIG_IGN) return "ignored";
  return "handled";
}

// The shell installs its handlers of the ending signals once for the process, as its main loop
// first runs, and keeps them for the process's life: each then only marks an end for a loop to
// handle, and once a window test's loop has ended, none does. The process takes that one
// installation here and puts back what it was started with, so that no run of the shell in it
// changes what ends it.
void keep_own_ending_signals() {
  std::array<struct sigaction, kEndingSignals.size()> own{};
  for (std::size_t i = 0; i < kEndingSignals.size(); ++i) ::sigaction(kEndingSignals[i], nullptr, &own[i]);
  vlm::shell::watch_termination_signals(+[] {});
  for (std::size_t i = 0; i < kEndingSignals.size(); ++i) ::sigaction(kEndingSignals[i], &own[i], nullptr);
}

class TheTestsOwnSignals final : public ::testing::Environment {
 public:
  void SetUp() override { keep_own_ending_signals(); }
};

// By name, its value.
std::map<std::string, std::string> environment_now() {
  std::map<std::string, std::string> variables;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    const auto equals = entry.find('=');
    variables.emplace(entry.substr(0, equals), equals == std::string::npos ? "" : entry.substr(equals + 1));
  }
  return variables;
}

class EnvironmentKept final : public ::testing::EmptyTestEventListener {
 public:
  void OnTestStart(const ::testing::TestInfo& /*test*/) override {
    at_start_ = environment_now();
    handlers_at_start_ = ending_handlers();
  }
  // After the test's fixture has gone, so that what a ScopedEnv restored counts as restored.
  void OnTestEnd(const ::testing::TestInfo& /*test*/) override {
    const auto at_end = environment_now();
    for (const auto& [name, value] : at_end) {
      const auto before = at_start_.find(name);
      if (before == at_start_.end()) {
        ADD_FAILURE() << "the test left " << name << "=" << value << " in the process's environment";
      } else if (before->second != value) {
        ADD_FAILURE() << "the test left " << name << "=" << value << " in the process's environment, where it found "
                      << before->second;
      }
    }
    for (const auto& [name, value] : at_start_) {
      if (!at_end.contains(name))
        ADD_FAILURE() << "the test removed " << name << "=" << value << " from the process's environment";
    }
    const Handlers handlers = ending_handlers();
    for (std::size_t i = 0; i < kEndingSignals.size(); ++i) {
      if (handlers[i] != handlers_at_start_[i]) {
        ADD_FAILURE() << "the test left SIG" << sigabbrev_np(kEndingSignals[i]) << " " << described(handlers[i])
                      << " in the process, where it found it " << described(handlers_at_start_[i]);
      }
    }
  }

 private:
  std::map<std::string, std::string> at_start_;
  Handlers handlers_at_start_{};
};

// Registered before the binary's main runs. The listener is appended after the result printer: a
// test's end reaches it first (listeners hear of it in reverse order), and the failure is printed
// with the test.
const bool registered = [] {
  ::testing::AddGlobalTestEnvironment(new TheTestsOwnSignals);
  ::testing::UnitTest::GetInstance()->listeners().Append(new EnvironmentKept);
  return true;
}();

}  // namespace
