// Which paths the window's read_file and read_dir may read: anything inside the data root or a
// registered game or user root that is still intact, never the credential area, the data root's
// "private" folder or a ".env" name. Reads manager.db (under its lock) and the file system.
#pragma once

#include <filesystem>
#include <vector>

#include "app/app_state.hpp"
#include "core/error/app_error.hpp"
#include "files/file_reads/readable_reads.hpp"

namespace vlm::app {

// The resolver of the window's reads over `state` (the commands act without the desktop agent's
// wider reach, so the path must lie in an allowed root).
file_reads::ReadablePathResolver readable_path_resolver(const AppState& state);
// The agent's read tools reach further: any absolute local path, never the credential area.
file_reads::ReadablePathResolver agent_read_path_resolver(const AppState& state);

}  // namespace vlm::app
