// How a window answers the ends of its web process over time.
#include "shell/page_recovery.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace vlm::shell {
namespace {

using namespace std::chrono_literals;

// One run of crashes fed to a fresh history. The two lists pair up by index and are compared
// whole, so they need the same length.
struct CrashCase {
  std::string name;
  std::vector<std::chrono::milliseconds> at;  // since the first crash
  std::vector<bool> reload;                   // the answer to each
};

// gtest finds this overload by argument lookup and names the case in a failure instead of dumping
// the struct's bytes.
void PrintTo(const CrashCase& c, std::ostream* out) { *out << c.name; }

class CrashAnswers : public ::testing::TestWithParam<CrashCase> {};

TEST_P(CrashAnswers, LoadThePageAgainUntilThreeCameWithinAMinute) {
  CrashHistory history;
  // The clock is read once and the rest is offsets, so nothing waits and the limit is tested to
  // the millisecond.
  const auto start = CrashHistory::Clock::now();
  std::vector<bool> answers;
  for (const auto at : GetParam().at) answers.push_back(history.reload_after(start + at));
  EXPECT_EQ(answers, GetParam().reload);
}

// At 59999ms the crash at 0ms still counts, which makes three and the answer false. At 60s it has
// just dropped out, two remain, and the answer is true.
INSTANTIATE_TEST_SUITE_P(
    Cases, CrashAnswers,
    ::testing::Values(CrashCase{"ThreeInQuickSuccession", {0ms, 2s, 4s}, {true, true, false}},
                      CrashCase{"TheThirdJustInsideTheMinute", {0ms, 30s, 59999ms}, {true, true, false}},
                      CrashCase{"TheThirdAMinuteAfterTheFirst", {0ms, 30s, 60s}, {true, true, true}},
                      CrashCase{"OneAMinuteForAnHour", {0ms, 60s, 120s, 180s, 240s}, {true, true, true, true, true}},
                      // Crashes that went out of the window no longer count.
                      CrashCase{"TwoThenQuietThenTwo", {0ms, 1s, 90s, 91s}, {true, true, true, true}},
                      CrashCase{"AFourthAfterGivingUp", {0ms, 1s, 2s, 3s}, {true, true, false, false}}),
    [](const auto& info) { return info.param.name; });

TEST(CrashHistory, AskingForThePageAgainStartsTheCountOver) {
  CrashHistory history;
  const auto start = CrashHistory::Clock::now();
  ASSERT_TRUE(history.reload_after(start));
  ASSERT_TRUE(history.reload_after(start + 1s));
  ASSERT_FALSE(history.reload_after(start + 2s));
  // Without this call the crash at 3s would be the fourth within the minute and be refused.
  history.forget();
  EXPECT_TRUE(history.reload_after(start + 3s));
  EXPECT_TRUE(history.reload_after(start + 4s));
  EXPECT_FALSE(history.reload_after(start + 5s));
}

}  // namespace
}  // namespace vlm::shell
