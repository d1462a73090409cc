/*
 * Locks one function-local static mutex and returns the lock, which releases on destruction.
 */
#include "games/adapter_packages/workflow_lock.hpp"

namespace vlm::adapter_packages {

std::unique_lock<std::mutex> plugin_workflow_lock() {
  static std::mutex mutex;
  return std::unique_lock<std::mutex>(mutex);
}

}  // namespace vlm::adapter_packages
