// The guard every thread's body runs behind: what an escaping exception becomes, that it is
// logged once with the thread's name, and that the thread ends without ending the process.
#include "core/logging/guarded.hpp"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>

#include "fakes/log_capture.hpp"

namespace vlm {
namespace {

VLM_CAPTURE_LOG();

// Has no what() and is missed by a catch of std::exception, so it drives the guard's "unknown
// exception" text.
struct NotAStdException {};

TEST(RunGuarded, AnExceptionBecomesTheOtherErrorWithItsText) {
  // Other tests in the process may have raised the count, so the checks use the difference: two
  // throwing bodies add 2, and the one that returns 7 adds nothing.
  const std::size_t before = threads::abnormal_end_count();
  // The return type is spelled out because a body that just throws would be deduced as void.
  auto result = run_guarded("settings read", []() -> Result<int> { throw std::runtime_error("disk vanished"); });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), AppError::other("settings read failed: disk vanished"));

  auto odd = run_guarded("odd step", []() -> Status { throw NotAStdException{}; });
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error(), AppError::other("odd step failed: unknown exception"));
  EXPECT_EQ(threads::abnormal_end_count(), before + 2);

  auto fine = run_guarded("quiet step", []() -> Result<int> { return 7; });
  ASSERT_TRUE(fine);
  EXPECT_EQ(*fine, 7);
  EXPECT_EQ(threads::abnormal_end_count(), before + 2);
}

TEST(RunGuarded, AnAbnormalEndCanAnswerTheCallersOwnError) {
  auto result = run_guarded_as("model settings", AppError::invalid("无法读取发布模型配置"),
                               []() -> Result<int> { throw std::bad_alloc(); });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), AppError::invalid("无法读取发布模型配置"));
  // The caller's error hides the cause, so the log has to keep it.
  EXPECT_EQ(testing::LogCapture::lines_with("model settings failed: std::bad_alloc").size(), 1u);
}

TEST(GuardedThread, AThrowingBodyIsLoggedOnceWithTheThreadsNameAndTheProcessGoesOn) {
  std::promise<std::string> seen_name;
  auto thread = threads::start_thread("guard probe", [&] {
    // Set before the throw: seen_name outlives the thread, so without a value get() below would
    // block for good.
    seen_name.set_value(threads::current_thread_name());
    throw std::runtime_error("probe broke");
  });
  thread.join();
  EXPECT_EQ(seen_name.get_future().get(), "guard probe");
  const auto lines = testing::LogCapture::lines_with("probe broke");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("thread=guard probe"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("ERROR"), std::string::npos) << lines[0];
  // The name belongs to the thread that was started; the test's own thread keeps its name.
  EXPECT_EQ(threads::current_thread_name(), "main");
}

TEST(GuardedThread, AJoinableThreadGetsItsStopToken) {
  std::promise<bool> stopped;
  {
    // Leaving the inner scope destroys the jthread, which requests the stop and then joins, so the
    // loop ends and the body has thrown before the checks.
    auto thread = threads::start_jthread("stop probe", [&](std::stop_token stop) {
      while (!stop.stop_requested()) std::this_thread::yield();
      stopped.set_value(true);
      throw NotAStdException{};
    });
  }
  EXPECT_TRUE(stopped.get_future().get());
  EXPECT_EQ(testing::LogCapture::lines_with("stop probe thread failed: unknown exception").size(), 1u);
}

}  // namespace
}  // namespace vlm
