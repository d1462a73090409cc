// FOMOD file and folder elements turned into concrete mappings against the archive's real file
// list, under strict path rules and one budget for the whole configuration, and the automatic
// selection that installs options only where the configuration leaves no choice and no
// condition. Nothing here runs installer logic. Pure; any thread.
#pragma once

#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/app_error.hpp"
#include "mods/fomod/preview.hpp"

namespace pugi {
class xml_node;
}

namespace vlm::fomod {

// However large a folder is, a configuration never expands to more mappings than this.
inline constexpr std::uint32_t kMappingBudget = 10'000;

inline constexpr std::string_view kMappingsOverBudgetText = "FOMOD 展开后的文件映射超过上限";
inline constexpr std::string_view kPayloadFromMetadataText = "FOMOD 安装载荷不能来自安装器元数据目录";
inline constexpr std::string_view kPriorityNotIntegerText = "FOMOD priority 必须是整数";
inline constexpr std::string_view kRuleFlagWarning = "FOMOD 含条件、依赖或额外安装规则；需要用户核对文件映射";
inline constexpr std::string_view kNothingToSelectWarning = "FOMOD 没有可自动选择的文件映射";

// One per parse: where the configuration's paths are rooted, the archive's files as an ordered
// set (so that a folder's files are one range walk), the budget left and the file and folder
// elements expanded so far.
struct MappingContext {
  std::string base;
  std::set<std::string> files;
  std::uint32_t remaining = kMappingBudget;
  std::uint64_t expanded_elements = 0;
};

// The base is the part of the configuration path before its folder "fomod" when that folder is
// not at the archive root; otherwise empty.
MappingContext new_fomod_mapping_context(std::string_view config_path, std::span<const std::string> archive_files);

// "\" as "/", the archive entry name rules, then not empty. `kind` ("source", "destination",
// "image") names the attribute in the refusals.
Result<std::string> normalize_fomod_path(std::string_view text, std::string_view kind);

// The "file" and "folder" children of the element and those of its "files" children, in document
// order; the first refusal ends the expansion.
Result<std::vector<FomodMapping>> expand_fomod_files(MappingContext& context, const pugi::xml_node& element);
Status expand_fomod_file_element(MappingContext& context, const pugi::xml_node& element, std::vector<FomodMapping>& out);
Status push_fomod_mapping(MappingContext& context, std::string archive_path, std::string target,
                          std::optional<std::int32_t> priority, std::vector<FomodMapping>& out);

// A decimal 32-bit signed integer: an optional sign and digits only.
Result<std::int32_t> parse_fomod_priority(std::string_view text);

// Selects options only where a group leaves no choice and nothing depends on the game's state;
// any obstacle is a warning and makes the whole selection "requires_user".
FomodAutoSelection select_fomod_automatically(const std::vector<FomodMapping>& required,
                                              const std::vector<FomodGroup>& groups, bool rule_flag);

}  // namespace vlm::fomod
