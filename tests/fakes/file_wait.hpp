// Waits for a file that another process writes to appear under its name (written whole and
// renamed there, or created in place), woken by the kernel's notice of the change in its folder.
#pragma once

#include <chrono>
#include <filesystem>

namespace vlm::testing {

// True once `path` exists; false when `timeout` passed first. The folder must exist.
bool wait_for_file(const std::filesystem::path& path, std::chrono::milliseconds timeout);

}  // namespace vlm::testing
