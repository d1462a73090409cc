#include "storage_location/file_transaction_lock.hpp"

namespace vlm::storage_location {

std::unique_lock<std::mutex> lock_global_state() {
  static std::mutex global_state;
  return std::unique_lock<std::mutex>(global_state);
}

}  // namespace vlm::storage_location
