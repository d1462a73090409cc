#include "core/util/program_stop.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace vlm::util {
namespace {

class ProgramStop : public ::testing::Test {
 protected:
  void SetUp() override { reset_program_stop(); }
  void TearDown() override { reset_program_stop(); }
};

TEST_F(ProgramStop, FiresEveryTokenAndItsCallbacksOnceAskedFor) {
  const std::stop_token before = program_stop();
  std::atomic<int> called{0};
  // A callback that asks for the token again must not wait on the stop's own lock.
  std::stop_callback callback(before, [&] {
    called += program_stop().stop_requested() ? 1 : 100;
  });
  EXPECT_FALSE(program_stopping());

  std::jthread asker([] { request_program_stop(); });
  asker.join();
  EXPECT_TRUE(before.stop_requested());
  EXPECT_TRUE(program_stop().stop_requested());
  EXPECT_TRUE(program_stopping());
  EXPECT_EQ(called.load(), 1);

  request_program_stop();
  EXPECT_EQ(called.load(), 1);
}

TEST_F(ProgramStop, AResetLeavesEarlierTokensRaisedAndGivesAFreshOne) {
  request_program_stop();
  const std::stop_token raised = program_stop();
  reset_program_stop();
  EXPECT_TRUE(raised.stop_requested());
  EXPECT_FALSE(program_stopping());
  EXPECT_FALSE(program_stop().stop_requested());
}

TEST_F(ProgramStop, AJobStopsOnItsOwnCancelOrOnTheProgramsEnd) {
  std::stop_source cancel;
  EXPECT_FALSE(job_stopping(cancel.get_token()));
  EXPECT_FALSE(job_stopping(std::stop_token{}));
  cancel.request_stop();
  EXPECT_TRUE(job_stopping(cancel.get_token()));

  request_program_stop();
  EXPECT_TRUE(job_stopping(std::stop_token{}));
  EXPECT_TRUE(job_stopping(std::stop_source().get_token()));
}

}  // namespace
}  // namespace vlm::util
