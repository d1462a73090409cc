// The process-wide file-transaction lock: apply, rollback, recovery and review of file
// transactions hold it for their whole run, and a data-root move holds it while it copies, so
// that no file transaction runs while the data root moves. Taken after the storage-location lock
// and released before it.
#pragma once

#include <mutex>

namespace vlm::storage_location {

std::unique_lock<std::mutex> lock_global_state();

}  // namespace vlm::storage_location
