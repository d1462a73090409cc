// Which files of a payload an install copies and where: the archive road (reviewed mappings, an
// automatic FOMOD selection, or the adapter's archive rules over the extracted files) and the
// single-file road, then the copy operations below the install root. Reads the disk only where a
// function says so; writes nothing.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/app_error.hpp"
#include "files/archive/listing.hpp"
#include "records/adapter.hpp"
#include "records/file_plan.hpp"
#include "records/library_request.hpp"

namespace vlm::mod_installs {

inline constexpr std::string_view kFomodChosenWarning = "已从校验后的 FOMOD 归档选定确定性映射，请核对完整计划";
inline constexpr std::string_view kManualMappingWarning = "手动文件映射：必须逐项核对安装选项、加载顺序和依赖";

// Relative archive path ("/" separators) -> the extracted file, in byte order of the path.
using StagedFileMap = std::map<std::string, std::filesystem::path>;

// Destination (relative to the install root, "/" separators) -> source file, in byte order of the
// destination, with the archive paths left out and the warnings the road adds.
struct DestinationMap {
  std::map<std::string, std::filesystem::path> destinations;
  std::vector<std::string> ignored;
  std::vector<std::string> warnings;
};

// The extracted files by their relative path; Invalid "归档路径必须为 UTF-8" or
// "归档中没有可安装的文件".
Result<StagedFileMap> build_staged_file_map(const archive::StagedArchive& staged);

// What the archive road maps by.
struct ArchiveMappingInput {
  const StagedFileMap* staged = nullptr;
  std::optional<std::string> stripped_root;  // the archive's single top folder, if it has one
  std::vector<records::ArchiveRule> rules;   // the mod type's, in adapter order
  std::vector<records::ManualMapping> mappings;
  bool mappings_from_fomod = false;
  std::optional<std::string> folder_name;
};

// Reviewed mappings when there are any, else the first rule that matches the unchanged files or,
// failing that, the files below the single top folder.
Result<DestinationMap> map_archive_payload(const ArchiveMappingInput& input, std::stop_token cancel);

// The one payload file under its own name, after the mod type's extension check and, for a jar,
// a zip or a rule with required files, the archive check of its root files.
Result<DestinationMap> map_single_file(const std::filesystem::path& payload, std::string_view filename,
                                       std::string_view sha256, const records::ModType& mod_type,
                                       const records::ArchiveRule& rule, std::stop_token cancel);

// One copy per destination into the install root, in destination order: each destination a fixed
// relative path, none in the retained folder, no two differing only in letter case, the target
// spelled as the folders already on disk are, and inside the install root.
Result<std::vector<records::FileOp>> build_install_copies(const std::filesystem::path& install_root,
                                                          const DestinationMap& map);

}  // namespace vlm::mod_installs
