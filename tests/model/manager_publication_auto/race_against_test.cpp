// The race of the publication's model call against its token and time limit: work that ends
// abnormally answers its error instead of ending the process, and the thread is joined.
#include "model/manager_publication_auto/race_against.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace vlm::manager_publication {
namespace {

const AppError kLimit = AppError::other("limit");

TEST(RaceAgainst, WorkThatThrowsAnswersItsOtherError) {
  const std::size_t before = threads::abnormal_end_count();
  auto result = race_against<int>(
      "publication intro", [](std::stop_token) -> Result<int> { throw std::runtime_error("type_error"); },
      std::chrono::seconds(30), {}, kLimit);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), AppError::other("publication intro failed: type_error"));
  EXPECT_EQ(threads::abnormal_end_count(), before + 1);
}

TEST(RaceAgainst, FinishedWorkAnswersItsResultAndTheLimitStopsSlowWork) {
  auto done = race_against<int>(
      "publication intro", [](std::stop_token) -> Result<int> { return 3; }, std::chrono::seconds(30), {}, kLimit);
  ASSERT_TRUE(done);
  EXPECT_EQ(*done, 3);

  auto slow = race_against<int>(
      "publication intro",
      [](std::stop_token stop) -> Result<int> {
        while (!stop.stop_requested()) std::this_thread::yield();
        return fail(AppError::cancelled());
      },
      std::chrono::milliseconds(20), {}, kLimit);
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error(), kLimit);
}

}  // namespace
}  // namespace vlm::manager_publication
