// The last steps of a library install plan: the copy operations from the verified payload into
// the checked targets, the installed-file records of the planned entries, and the short refusals
// the plan builder raises on the way. Pure.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/error/app_error.hpp"
#include "mods/fomod/preview.hpp"
#include "mods/install_library/library_entry.hpp"
#include "mods/install_library/reviewed_mappings.hpp"
#include "records/file_plan.hpp"
#include "records/install.hpp"

namespace vlm::install_library {

// Invalid "没有可用于自动匹配的本地适配包": adapter mode for a game without an enabled adapter.
AppError no_local_adapter_error();
// Invalid "请选择适配包模组类型": adapter mode without a mod type.
AppError mod_type_required_error();
// Invalid "归档没有有效的 FOMOD 配置".
AppError no_usable_fomod_error();
// Invalid "缺少验证归档的文件清单": an archive source without the verified listing.
AppError missing_verified_listing_error();

// "unavailable" without a preview, "automatic" when its automatic selection is safe, else
// "requiresUser".
std::string fomod_selection_status_name(const std::optional<fomod::FomodPreview>& preview);

// One copy per mapping, walked together with `targets` (the absolute targets check_install_targets
// gave for the same mappings, in the same order): the payload file itself for a single file, the
// member below the entry's payload cache folder for an archive. A count that differs is an
// internal fault (Other).
Result<std::vector<records::FileOp>> build_library_copy_operations(const CheckedMappings& mappings,
                                                                   const std::vector<std::filesystem::path>& targets,
                                                                   const LibraryInstallEntry& entry, bool archive_source);

// One record per planned entry, in plan order: the target, the SHA-256 and size of the verified
// source, and what stood at the target before. An entry that is not a copy of a fingerprinted
// source is an internal fault (Other).
Result<std::vector<records::InstalledFile>> library_plan_installed_files(const std::vector<records::PlannedEntry>& entries);

}  // namespace vlm::install_library
