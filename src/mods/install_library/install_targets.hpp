// Proves that the destinations of a library install can be written as plain files below its
// install root: no two differ only in letter case (the game sees a case-insensitive file system),
// none uses the engine's retained-copy folder, none is reached through a link and none is a
// folder of another. Reads manager.db (registered roots) and folder metadata.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "core/error/app_error.hpp"
#include "mods/install_library/reviewed_mappings.hpp"
#include "storage/db/manager_db.hpp"
#include "storage/location/managed_roots.hpp"

namespace vlm::install_library {

// The install root joined with the destination, each component spelled as an entry already on
// disk is when one matches it without regard to case (the game sees its folders that way);
// Invalid "安装目标含大小写路径冲突" when two entries there differ only in case. Reads folders.
Result<std::filesystem::path> on_disk_spelling(const std::filesystem::path& install_root, std::string_view destination);

// The absolute targets, one per destination, in destination order.
Result<std::vector<std::filesystem::path>> check_install_targets(const storage_location::ManagedRoots& roots,
                                                                 const db::ManagerDb& db,
                                                                 const std::filesystem::path& install_root,
                                                                 const CheckedMappings& mappings);

}  // namespace vlm::install_library
