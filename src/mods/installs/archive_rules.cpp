/*
 * Decides where archive members go by testing the path set against one rule, without reading any
 * file. apply_archive_rule picks the mapping function by layout; the outcome is a mapping, an
 * empty optional when the rule does not fit, or an error. A rule has to account for the whole
 * archive: a member that is neither mapped nor a root documentation file makes it not apply.
 * Member lookups are exact, while the fomod, retained-folder and documentation tests fold ASCII
 * case.
 */
#include "mods/installs/archive_rules.hpp"

#include "core/util/ascii_text.hpp"
#include "files/transaction/path_rules.hpp"
#include "games/adapters/validate.hpp"

namespace vlm::installs {

namespace {

constexpr std::size_t kMaxSingleFileNameBytes = 180;
constexpr std::string_view kSingleFileNameText = "必须使用单个普通文件名";
constexpr std::string_view kFolderNameNeededText = "归档根部是模组内容，请指定 folderName 保留独立模组目录";
constexpr std::string_view kFomodFolder = "fomod";
constexpr std::string_view kDocumentationNames[] = {"readme", "license", "licence", "changelog", "changes", "credits"};

// Some "/"-separated segment of `path` equals `segment` (lower case) under ASCII case folding.
bool has_segment_folded(std::string_view path, std::string_view segment) {
  const std::string lower = util::ascii_lowercase(path);
  std::size_t start = 0;
  while (true) {
    const auto slash = lower.find('/', start);
    const auto end = slash == std::string::npos ? lower.size() : slash;
    // Whole segments are compared, the last one too: "Data/FOMOD/info.xml" matches "fomod" at its
    // second segment, "my-fomod/info.xml" does not match.
    if (std::string_view(lower).substr(start, end - start) == segment) return true;
    if (slash == std::string::npos) return false;
    start = slash + 1;
  }
}

Result<std::optional<RuleMapping>> map_mod_directory(const records::ArchiveRule& rule, const MemberPaths& members,
                                                     const std::optional<std::string>& folder_name) {
  RuleMapping mapping;
  // Required files at the root mean that the archive is the mod's content itself, so all members
  // move under the given folder. An empty requirement list also takes this branch.
  if (required_files_present(members, "", rule.required_files)) {
    if (!folder_name) return fail(AppError::invalid(std::string(kFolderNameNeededText)));
    if (auto ok = validate_single_file_name(*folder_name); !ok) return fail(std::move(ok.error()));
    for (const auto& member : members) mapping.destinations.emplace(*folder_name + "/" + member, member);
    return std::optional<RuleMapping>(std::move(mapping));
  }
  for (const auto& member : members) {
    const auto slash = member.find('/');
    if (slash == std::string::npos) {
      if (!is_documentation_file(member)) return std::optional<RuleMapping>();
      mapping.ignored.push_back(member);
      continue;
    }
    // Each top folder must be complete by itself. If "info.json" is required, "A/info.json" and
    // "B/info.json" both keep their paths, but a further member "C/x.txt" makes the rule not
    // apply.
    if (!required_files_present(members, member.substr(0, slash + 1), rule.required_files)) {
      return std::optional<RuleMapping>();
    }
    mapping.destinations.emplace(member, member);
  }
  if (mapping.destinations.empty()) return std::optional<RuleMapping>();
  return std::optional<RuleMapping>(std::move(mapping));
}

std::optional<RuleMapping> map_strip_prefix(const records::ArchiveRule& rule, const MemberPaths& members) {
  const std::string prefix = rule.source_prefix.value_or("") + "/";
  bool found = false;
  for (const auto& member : members) found = found || member.starts_with(prefix);
  // `found` is tested on its own because an empty requirement list would pass even with nothing
  // under the prefix. Required names are relative to the prefix.
  if (!found || !required_files_present(members, prefix, rule.required_files)) return std::nullopt;
  RuleMapping mapping;
  for (const auto& member : members) {
    if (member.starts_with(prefix)) {
      mapping.destinations.emplace(member.substr(prefix.size()), member);
    } else if (is_documentation_file(member)) {
      mapping.ignored.push_back(member);
    } else {
      return std::nullopt;
    }
  }
  return mapping;
}

}  // namespace

Status validate_single_file_name(std::string_view name) {
  // The path check's own error is replaced by the one text. The limit counts bytes: 60 characters
  // of three UTF-8 bytes each just fit.
  if (!adapters::validate_package_relative_path(name, false) || name.find('/') != std::string_view::npos ||
      name.starts_with('.') || name.size() > kMaxSingleFileNameBytes) {
    return fail(AppError::invalid(std::string(kSingleFileNameText)));
  }
  return {};
}

bool is_documentation_file(std::string_view name) {
  const std::string lower = util::ascii_lowercase(name);
  if (lower.find('/') != std::string::npos) return false;
  for (const auto documentation : kDocumentationNames) {
    if (lower == documentation) return true;
    // A dot must follow the listed word: "readme.md" has one at index 6, "license-mit.txt" has a
    // hyphen at index 7.
    if (lower.size() > documentation.size() && lower.starts_with(documentation) && lower[documentation.size()] == '.') {
      return true;
    }
  }
  return false;
}

bool required_files_present(const MemberPaths& members, std::string_view prefix, const std::vector<std::string>& required) {
  for (const auto& file : required) {
    // Prefix and name are joined as they are, so a prefix that is not empty must bring its own
    // trailing slash.
    std::string key(prefix);
    key += file;
    if (!members.contains(key)) return false;
  }
  return true;
}

bool has_fomod_folder(const MemberPaths& members) {
  for (const auto& member : members) {
    if (has_segment_folded(member, kFomodFolder)) return true;
  }
  return false;
}

bool has_retained_segment(std::string_view path) {
  // has_segment_folded folds only the path, so the folder name has to be lowered here.
  return has_segment_folded(path, util::ascii_lowercase(transaction::kRetainedFolderName));
}

std::vector<records::ArchiveRule> select_archive_rules(const records::GameAdapter& adapter, std::string_view mod_type) {
  std::vector<records::ArchiveRule> rules;
  for (const auto& rule : adapter.archive_rules) {
    if (rule.mod_type == mod_type) rules.push_back(rule);
  }
  return rules;
}

Result<std::optional<RuleMapping>> apply_archive_rule(const records::ArchiveRule& rule, const MemberPaths& members,
                                                      const std::optional<std::string>& folder_name) {
  switch (rule.layout) {
    case records::ArchiveLayout::ModDirectory: return map_mod_directory(rule, members, folder_name);
    case records::ArchiveLayout::StripPrefix: return map_strip_prefix(rule, members);
    // Not an error: collect_adapter_rule_candidates builds single-file mappings itself and passes
    // on only the two folder layouts.
    case records::ArchiveLayout::SingleFile:
    case records::ArchiveLayout::Manual: break;
  }
  return std::optional<RuleMapping>();
}

}  // namespace vlm::installs
