// How an adapter's archive rules turn the member paths of an archive into destinations below an
// install root. Shared by the install of a downloaded archive (members keyed by their path in the
// staging folder) and the library install (members of the verified listing): both hand in the
// member paths ("/" separators) and map the chosen member paths back onto their own records.
// Pure; any thread.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/app_error.hpp"
#include "records/adapter.hpp"

namespace vlm::installs {

using MemberPaths = std::set<std::string, std::less<>>;

// What a rule maps: destination (relative to the install root, "/" separators) -> member path, in
// byte order of the destination; and the member paths it leaves out (documentation files), in
// member order.
struct RuleMapping {
  std::map<std::string, std::string> destinations;
  std::vector<std::string> ignored;

  bool operator==(const RuleMapping&) const = default;
};

// Invalid "必须使用单个普通文件名" unless the name passes the package path check, holds no "/", does
// not begin with "." and is at most 180 bytes.
Status validate_single_file_name(std::string_view name);

// README, LICENSE.md, changes.html and the like at one level ("readme_extra.txt" is not).
bool is_documentation_file(std::string_view name);

// Every required file R is a member "<prefix>R"; true for no required files.
bool required_files_present(const MemberPaths& members, std::string_view prefix, const std::vector<std::string>& required);

// Some member has a "/"-separated segment "fomod" (ASCII case-insensitive).
bool has_fomod_folder(const MemberPaths& members);

// Some "/"-separated segment is the engine's retained-copy folder ".vlm-retained" (ASCII
// case-insensitive).
bool has_retained_segment(std::string_view path);

// The adapter's rules for the mod type, in adapter order.
std::vector<records::ArchiveRule> select_archive_rules(const records::GameAdapter& adapter, std::string_view mod_type);

// A "mod_directory" or "strip_prefix" rule applied to the members: the mapping, none when the rule
// does not apply ("single_file" and "manual" never do here), or Invalid
// "归档根部是模组内容，请指定 folderName 保留独立模组目录" for a mod_directory rule that needs a folder
// name and got none (a folder name must pass validate_single_file_name).
Result<std::optional<RuleMapping>> apply_archive_rule(const records::ArchiveRule& rule, const MemberPaths& members,
                                                      const std::optional<std::string>& folder_name);

}  // namespace vlm::installs
