// The test process's environment, as its tests find it. Before the first test the process takes
// the environment its tests start from in place of the shell's (take_the_tests_environment), so
// that a window in it meets what a program the tests start meets. Every test then leaves it as it
// found it: GTK reads it when a window opens in this process, and the web processes a window
// starts inherit it. A variable that one test set and left would change what every later one runs
// with, and a test's verdict would hang on the tests that ran before it in the process.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "desktop_session.hpp"
#include "fakes/temp_dir.hpp"

extern char** environ;

namespace {

class TheTestsOwnProcess final : public ::testing::Environment {
 public:
  void SetUp() override {
    folder_ = std::make_unique<vlm::testing::TempDir>();
    vlm::e2e::take_the_tests_environment(folder_->path());
  }
  void TearDown() override { folder_.reset(); }

 private:
  std::unique_ptr<vlm::testing::TempDir> folder_;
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
  void OnTestStart(const ::testing::TestInfo& /*test*/) override { at_start_ = environment_now(); }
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
      if (!at_end.contains(name)) ADD_FAILURE() << "the test removed " << name << "=" << value << " from the process's environment";
    }
  }

 private:
  std::map<std::string, std::string> at_start_;
};

// Registered before the binary's main runs. The listener is appended after the result printer: a
// test's end reaches it first (listeners hear of it in reverse order), and the failure is printed
// with the test.
const bool registered = [] {
  ::testing::AddGlobalTestEnvironment(new TheTestsOwnProcess);
  ::testing::UnitTest::GetInstance()->listeners().Append(new EnvironmentKept);
  return true;
}();

}  // namespace
