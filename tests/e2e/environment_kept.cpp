// Every test of the binary leaves the process's environment as it found it. The programs that
// later tests start inherit it (isolated_environment), and GTK reads it when a window opens in this
// process: a variable that one test set and left would change what every later one runs with, and
// a test's verdict would hang on the tests that ran before it in the process.
#include <gtest/gtest.h>

#include <map>
#include <string>

extern char** environ;

namespace {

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

// Appended before the binary's main runs, so after the result printer: a test's end reaches it
// first (listeners hear of it in reverse order), and the failure is printed with the test.
const bool registered = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new EnvironmentKept);
  return true;
}();

}  // namespace
