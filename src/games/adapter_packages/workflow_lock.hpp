// The plug-in workflow lock: one process-wide mutex that serialises draft writing, validation,
// listing and removal, installs, reconciliation and the draft clean-up. Taken after the skills lock
// and before the file-transaction lock.
#pragma once

#include <mutex>

namespace vlm::adapter_packages {

// Waits until the lock is free and holds it.
std::unique_lock<std::mutex> plugin_workflow_lock();

}  // namespace vlm::adapter_packages
