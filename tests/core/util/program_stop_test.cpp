/*
 * Checks a process-wide stop that is raised by request, read through tokens or a plain query, and
 * lowered by a reset. That state is shared by the tests here, so the fixture resets it around each
 * one. The later tests combine it with a job's own cancel, first as a query and then as a single
 * token that follows both.
 */
#include "core/util/program_stop.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace vlm::util {
namespace {

class ProgramStop : public ::testing::Test {
 protected:
  void SetUp() override { reset_program_stop(); }
  // TearDown runs after a failed assertion too, so a raised stop does not outlive its test.
  void TearDown() override { reset_program_stop(); }
};

TEST_F(ProgramStop, FiresEveryTokenAndItsCallbacksOnceAskedFor) {
  // Taken before the request, to show that a token already handed out is raised as well.
  const std::stop_token before = program_stop();
  // Adds 1 if the callback sees the stop raised and 100 if not. A total of 1 therefore proves both
  // a single run and the right view from inside it; two runs would give 2.
  std::atomic<int> called{0};
  // A callback that asks for the token again must not wait on the stop's own lock.
  std::stop_callback callback(before, [&] { called += program_stop().stop_requested() ? 1 : 100; });
  EXPECT_FALSE(program_stopping());

  std::jthread asker([] { request_program_stop(); });
  asker.join();
  EXPECT_TRUE(before.stop_requested());
  EXPECT_TRUE(program_stop().stop_requested());
  EXPECT_TRUE(program_stopping());
  EXPECT_EQ(called.load(), 1);

  // A repeated request must not run the callback again.
  request_program_stop();
  EXPECT_EQ(called.load(), 1);
}

TEST_F(ProgramStop, AResetLeavesEarlierTokensRaisedAndGivesAFreshOne) {
  request_program_stop();
  // A std::stop_token never goes back to unrequested, so after the reset new tokens must belong to
  // another stop state.
  const std::stop_token raised = program_stop();
  reset_program_stop();
  EXPECT_TRUE(raised.stop_requested());
  EXPECT_FALSE(program_stopping());
  EXPECT_FALSE(program_stop().stop_requested());
}

TEST_F(ProgramStop, AJobStopsOnItsOwnCancelOrOnTheProgramsEnd) {
  std::stop_source cancel;
  EXPECT_FALSE(job_stopping(cancel.get_token()));
  // A default-made token has no stop state and can never be raised by itself, so here only the
  // program's stop could count.
  EXPECT_FALSE(job_stopping(std::stop_token{}));
  cancel.request_stop();
  EXPECT_TRUE(job_stopping(cancel.get_token()));

  request_program_stop();
  EXPECT_TRUE(job_stopping(std::stop_token{}));
  EXPECT_TRUE(job_stopping(std::stop_source().get_token()));
}

// Each way a job's token is raised: by its own cancel or by the program's end, before the token
// was made or after.
TEST_F(ProgramStop, AJobsTokenRisesWithItsCancelOrTheProgramsEnd) {
  struct Case {
    const char* name;
    bool cancel_before;
    bool program_before;
    bool cancel_after;
    bool program_after;
  };
  const Case cases[] = {
      {"its cancel, made before", true, false, false, false},
      {"the program's end, asked before", false, true, false, false},
      {"its cancel, made after", false, false, true, false},
      {"the program's end, asked after", false, false, false, true},
  };
  for (const auto& c : cases) {
    // Needed in each round, since a case that raises the program's stop would otherwise leave it
    // raised for the next.
    reset_program_stop();
    std::stop_source cancel;
    if (c.cancel_before) cancel.request_stop();
    if (c.program_before) request_program_stop();
    const JobStop job(cancel.get_token());
    std::atomic<int> woken{0};
    // If the token is already raised, std::stop_callback runs its function inside this
    // constructor; otherwise the later request runs it. Either way the count ends at 1.
    std::stop_callback wake(job.token(), [&] { ++woken; });
    const bool before = c.cancel_before || c.program_before;
    EXPECT_EQ(job.token().stop_requested(), before) << c.name;
    if (c.cancel_after) cancel.request_stop();
    if (c.program_after) request_program_stop();
    EXPECT_TRUE(job.token().stop_requested()) << c.name;
    EXPECT_EQ(woken.load(), 1) << c.name;
  }

  // Neither: the token stays down.
  reset_program_stop();
  std::stop_source cancel;
  const JobStop job(cancel.get_token());
  EXPECT_FALSE(job.token().stop_requested());
}

}  // namespace
}  // namespace vlm::util
