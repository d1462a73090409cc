/*
 * Checks that the global state lock shuts out other threads, whether it was taken by blocking, by
 * a single try or by a wait that a stop token can cancel. The test thread holds the lock while a
 * second thread probes it, and leaving a block releases it again.
 */
#include "storage/location/file_transaction_lock.hpp"

#include <gtest/gtest.h>

#include <future>
#include <stop_token>

namespace vlm::storage_location {
namespace {

// Whether another thread gets the lock by trying once.
bool other_thread_gets_it() {
  // The lock object dies inside the lambda, so a successful probe leaves the lock free for the
  // next step.
  return std::async(std::launch::async, [] { return try_lock_global_state().owns_lock(); }).get();
}

TEST(FileTransactionLock, ATryFailsWhileHeldElsewhereAndSucceedsOnceReleased) {
  {
    const auto held = lock_global_state();
    EXPECT_FALSE(other_thread_gets_it());
  }
  {
    const auto tried = try_lock_global_state();
    ASSERT_TRUE(tried.owns_lock());
    EXPECT_FALSE(other_thread_gets_it()) << "a successful try holds the lock like a plain take";
  }
  EXPECT_TRUE(other_thread_gets_it());
}

TEST(FileTransactionLock, ACancellableWaitEndsCancelledWhileHeldElsewhereAndTakesItOnceFree) {
  std::stop_source stop;
  {
    const auto held = lock_global_state();
    auto waiting = std::async(std::launch::async, [&] { return lock_global_state(stop.get_token()); });
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout) << "it waits";
    stop.request_stop();
    const auto ended = waiting.get();
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().kind(), ErrorKind::Cancelled);
  }
  // A stop source stays stopped once stopped, so this wait needs a token from a fresh one.
  const auto taken = lock_global_state(std::stop_source().get_token());
  ASSERT_TRUE(taken);
  EXPECT_TRUE(taken->owns_lock());
  EXPECT_FALSE(other_thread_gets_it());
}

}  // namespace
}  // namespace vlm::storage_location
