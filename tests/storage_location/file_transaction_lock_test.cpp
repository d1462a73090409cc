/*
 * Checks that the global state lock excludes other threads, whether taken by waiting or by trying.
 */
#include "storage_location/file_transaction_lock.hpp"

#include <gtest/gtest.h>

#include <future>

namespace vlm::storage_location {
namespace {

// Whether another thread gets the lock by trying once.
bool other_thread_gets_it() {
  // The async policy forces a new thread; a deferred call would run on the caller, which may hold
  // the lock. A lock obtained here is released at once.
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

}  // namespace
}  // namespace vlm::storage_location
