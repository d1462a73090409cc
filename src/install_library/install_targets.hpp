// Proves that the destinations of a library install can be written as plain files below its
// install root: no two differ only in letter case (the game sees a case-insensitive file system),
// none uses the engine's retained-copy folder, none is reached through a link and none is a
// folder of another. Reads manager.db (registered roots) and folder metadata.
#pragma once

#include <filesystem>
#include <vector>

#include "db/manager_db.hpp"
#include "error/app_error.hpp"
#include "install_library/reviewed_mappings.hpp"
#include "storage_location/managed_roots.hpp"

namespace vlm::install_library {

// The absolute targets, one per destination, in destination order.
Result<std::vector<std::filesystem::path>> check_install_targets(const storage_location::ManagedRoots& roots,
                                                                 const db::ManagerDb& db,
                                                                 const std::filesystem::path& install_root,
                                                                 const CheckedMappings& mappings);

}  // namespace vlm::install_library
