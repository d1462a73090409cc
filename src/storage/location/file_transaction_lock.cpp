/*
 * Hands out one process-wide mutex as a blocking, a cancellable and a try-once lock, each returned
 * as a unique_lock whose destruction releases it.
 */
#include "storage/location/file_transaction_lock.hpp"

#include <thread>

namespace vlm::storage_location {
namespace {

std::mutex& global_state() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

std::unique_lock<std::mutex> lock_global_state() { return std::unique_lock<std::mutex>(global_state()); }

Result<std::unique_lock<std::mutex>> lock_global_state(const std::stop_token& cancel) {
  for (;;) {
    // Tried before the cancel test, so a free lock is normally taken even when cancellation was
    // already requested.
    std::unique_lock<std::mutex> held(global_state(), std::try_to_lock);
    if (held.owns_lock()) return held;
    if (cancel.stop_requested()) return fail(AppError::cancelled());
    std::this_thread::sleep_for(kLockRetryInterval);
  }
}

std::unique_lock<std::mutex> try_lock_global_state() {
  return std::unique_lock<std::mutex>(global_state(), std::try_to_lock);
}

}  // namespace vlm::storage_location
