/*
 * Guards one process-wide mutex, taken by waiting or by a single try whose returned lock must be
 * checked with owns_lock().
 */
#include "storage_location/file_transaction_lock.hpp"

namespace vlm::storage_location {
namespace {

std::mutex& global_state() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

std::unique_lock<std::mutex> lock_global_state() { return std::unique_lock<std::mutex>(global_state()); }

std::unique_lock<std::mutex> try_lock_global_state() {
  return std::unique_lock<std::mutex>(global_state(), std::try_to_lock);
}

}  // namespace vlm::storage_location
