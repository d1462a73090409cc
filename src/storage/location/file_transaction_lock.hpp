// The process-wide file-transaction lock: apply, rollback, recovery and review of file
// transactions hold it for their whole run, and a data-root move holds it while it copies, so
// that no file transaction runs while the data root moves. Taken after the storage-location lock
// and released before it.
#pragma once

#include <chrono>
#include <mutex>
#include <stop_token>

#include "core/error/app_error.hpp"

namespace vlm::storage_location {

// Waits until the lock is free and holds it.
std::unique_lock<std::mutex> lock_global_state();
// How often a cancellable wait looks at the lock again.
inline constexpr std::chrono::milliseconds kLockRetryInterval{20};

// Waits until the lock is free and holds it, or ends Cancelled once `cancel` is set while it waits.
Result<std::unique_lock<std::mutex>> lock_global_state(const std::stop_token& cancel);
// Takes the lock only when it is free at once; the result does not own it while another holder
// has it.
std::unique_lock<std::mutex> try_lock_global_state();

}  // namespace vlm::storage_location
