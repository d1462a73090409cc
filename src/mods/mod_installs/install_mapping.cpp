/*
 * Works out which staged file goes to which place under the install root, without copying
 * anything. build_staged_file_map gives an unpacked archive slash-separated member names;
 * map_archive_payload, or map_single_file for a payload kept whole, then pairs destinations with
 * staged files. build_install_copies takes either result, applies the last checks and produces the
 * copy operations. A failure in any step gives up the whole mapping, so no partial list comes out.
 */
#include "mods/mod_installs/install_mapping.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "core/paths/paths.hpp"
#include "core/util/ascii_text.hpp"
#include "core/util/unicode_text.hpp"
#include "core/util/utf8.hpp"
#include "games/adapters/validate.hpp"
#include "mods/install_library/install_targets.hpp"
#include "mods/installs/archive_rules.hpp"

namespace vlm::mod_installs {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNotUtf8Text = "归档路径必须为 UTF-8";
constexpr std::string_view kNoFilesText = "归档中没有可安装的文件";
// Formatted through fmt::runtime, so the compiler does not match the placeholder with its
// argument; keep exactly one.
constexpr std::string_view kMissingSourceText = "归档无此文件: {}";
constexpr std::string_view kDuplicateMappingText = "文件映射含重复源或目标";
constexpr std::string_view kFomodDetectedText =
    "检测到 FOMOD 配置；请选择适配包的 fomod 类型并指定 fomodSelection=automatic，或在人工确认后提交 mappings";
constexpr std::string_view kNoRuleText = "归档布局无法唯一安全匹配；请提供审查后的 mappings 文件映射";
constexpr std::string_view kExtensionText = "载荷扩展名与模组类型不符";
constexpr std::string_view kRootFilesText = "单文件包缺少根部必需文件";
constexpr std::string_view kReservedOrCaseText = "载荷含保留目录或大小写冲突";

// Turns "data\a.txt" into "data/a.txt". Staged names and archive listings both pass through here,
// so lookups can compare plain text.
std::string slashed(std::string text) {
  std::ranges::replace(text, '\\', '/');
  return text;
}

installs::MemberPaths member_paths(const StagedFileMap& staged) {
  installs::MemberPaths out;
  for (const auto& [path, file] : staged) out.insert(path);
  return out;
}

// Follows the given mappings exactly and consults no rule. `input.staged` must not be null.
Result<DestinationMap> map_reviewed(const ArchiveMappingInput& input, std::stop_token cancel) {
  DestinationMap out;
  std::set<std::string> sources;
  for (const auto& mapping : input.mappings) {
    if (cancel.stop_requested()) return fail(AppError::cancelled());
    if (auto ok = adapters::validate_package_relative_path(mapping.source, false); !ok) return fail(std::move(ok.error()));
    if (auto ok = adapters::validate_package_relative_path(mapping.destination, false); !ok) {
      return fail(std::move(ok.error()));
    }
    const auto found = input.staged->find(mapping.source);
    if (found == input.staged->end()) {
      return fail(AppError::invalid(fmt::format(fmt::runtime(kMissingSourceText), mapping.source)));
    }
    // Each source and each destination may appear once: a to x with b to x fails, and so does a to
    // x with a to y. The comparison is by exact text; names differing only in case are caught in
    // build_install_copies.
    if (!sources.insert(mapping.source).second || !out.destinations.emplace(mapping.destination, found->second).second) {
      return fail(AppError::invalid(std::string(kDuplicateMappingText)));
    }
  }
  // Files that no mapping mentions are not an error; they are listed so the user can see what
  // stays out.
  for (const auto& [path, file] : *input.staged) {
    if (!sources.contains(path)) out.ignored.push_back(path);
  }
  out.warnings.emplace_back(input.mappings_from_fomod ? kFomodChosenWarning : kManualMappingWarning);
  return out;
}

// The files below the single top folder, that folder removed from their paths.
StagedFileMap below_top_folder(const StagedFileMap& staged, std::string_view top) {
  StagedFileMap out;
  // The slash keeps similar names apart: for top folder "Mod", "Mod/a.dll" becomes "a.dll" while
  // "Mod2/b.dll" is left out of this view.
  const std::string prefix = std::string(top) + "/";
  for (const auto& [path, file] : staged) {
    if (path.starts_with(prefix)) out.emplace(path.substr(prefix.size()), file);
  }
  return out;
}

}  // namespace

Result<StagedFileMap> build_staged_file_map(const archive::StagedArchive& staged) {
  StagedFileMap out;
  const fs::path base(staged.staging.path);
  for (const auto& [path, digest] : staged.files) {
    // Purely textual: the disk is not consulted and links are not followed. The result is
    // validated before it becomes a key.
    const std::string relative = fs::path(path).lexically_relative(base).generic_string();
    if (!util::is_valid_utf8(relative)) return fail(AppError::invalid(std::string(kNotUtf8Text)));
    if (auto ok = paths::validate_relative_path_text(base, relative); !ok) return fail(std::move(ok.error()));
    out.emplace(slashed(relative), fs::path(path));
  }
  // Refused here so that the mapping steps can count on at least one file.
  if (out.empty()) return fail(AppError::invalid(std::string(kNoFilesText)));
  return out;
}

// Reviewed mappings win over everything, including the FOMOD refusal, which is how such a package
// can be installed after its choices are made. Otherwise the first rule that matches decides, so
// the order of `input.rules` matters.
Result<DestinationMap> map_archive_payload(const ArchiveMappingInput& input, std::stop_token cancel) {
  if (!input.mappings.empty()) return map_reviewed(input, cancel);
  // Must come before the rules, since one of them could match the folder layout and skip the
  // choices the package asks for.
  if (installs::has_fomod_folder(member_paths(*input.staged))) {
    return fail(AppError::unsupported(std::string(kFomodDetectedText)));
  }
  // Every rule is tried on the full archive before the view without its top folder. With two rules
  // the order is full-1, full-2, stripped-1, stripped-2.
  std::vector<StagedFileMap> views{*input.staged};
  if (input.stripped_root) views.push_back(below_top_folder(*input.staged, *input.stripped_root));
  for (const auto& view : views) {
    const auto members = member_paths(view);
    for (const auto& rule : input.rules) {
      if (cancel.stop_requested()) return fail(AppError::cancelled());
      auto applied = installs::apply_archive_rule(rule, members, input.folder_name);
      // An error ends the search, while an empty result only means that this rule does not fit and
      // the next one is tried.
      if (!applied) return fail(std::move(applied.error()));
      if (!*applied) continue;
      DestinationMap out;
      for (const auto& [destination, member] : (*applied)->destinations) {
        // The lookup must use the view the rule saw: a shortened name exists only in the stripped
        // view, where it still leads to the real staged file. at() throws for an unknown name.
        out.destinations.emplace(destination, view.at(member));
      }
      out.ignored = std::move((*applied)->ignored);
      return out;
    }
  }
  return fail(AppError::unsupported(std::string(kNoRuleText)));
}

Result<DestinationMap> map_single_file(const fs::path& payload, std::string_view filename, std::string_view sha256,
                                       const records::ModType& mod_type, const records::ArchiveRule& rule,
                                       std::stop_token cancel) {
  const auto dot = filename.rfind('.');
  // Only the text after the last dot counts, in lower case: "Mod.JAR" gives "jar" and "a.tar.gz"
  // gives "gz". The entries in `mod_type.extensions` must therefore be lower case and have no dot.
  const std::string extension = dot == std::string_view::npos ? std::string()
                                                              : util::ascii_lowercase(filename.substr(dot + 1));
  if (dot == std::string_view::npos || std::ranges::find(mod_type.extensions, extension) == mod_type.extensions.end()) {
    return fail(AppError::invalid(std::string(kExtensionText)));
  }
  // Jar and zip payloads are listed even when the rule requires no files, so one that cannot be
  // listed is refused. Other types are opened only if there are required files to look for.
  if (extension == "jar" || extension == "zip" || !rule.required_files.empty()) {
    auto listing = archive::list_archive_for_install(payload.native(), sha256, cancel);
    if (!listing) return fail(std::move(listing.error()));
    std::set<std::string> files;
    for (const auto& entry : listing->entries) {
      // Folders are left out, so a folder with the name of a required file does not satisfy the
      // rule. Names are compared with their case.
      if (!entry.is_dir) files.insert(slashed(entry.path));
    }
    for (const auto& required : rule.required_files) {
      if (!files.contains(required)) return fail(AppError::invalid(std::string(kRootFilesText)));
    }
  }
  DestinationMap out;
  // The payload stays packed and goes to the root of the install under its own file name.
  out.destinations.emplace(std::string(filename), payload);
  return out;
}

Result<std::vector<records::FileOp>> build_install_copies(const fs::path& install_root, const DestinationMap& map) {
  std::set<std::string> lower_seen;
  std::vector<records::FileOp> out;
  out.reserve(map.destinations.size());
  for (const auto& [destination, source] : map.destinations) {
    // Destinations from archive rules and single files have not been through this check yet; only
    // reviewed mappings have.
    if (auto ok = adapters::validate_package_relative_path(destination, false); !ok) return fail(std::move(ok.error()));
    // "Data/a.dll" and "data/A.dll" would be one file on a file system that ignores case, and the
    // second copy would overwrite the first.
    if (installs::has_retained_segment(destination) || !lower_seen.insert(util::lower_case_full(destination)).second) {
      return fail(AppError::invalid(std::string(kReservedOrCaseText)));
    }
    auto target = install_library::on_disk_spelling(install_root, destination);
    if (!target) return fail(std::move(target.error()));
    // Tested after the spelling lookup, because that result is the path to be written. The
    // operation takes the path returned by this check, not the one handed in.
    auto within = paths::require_path_within_roots(*target, {install_root});
    if (!within) return fail(std::move(within.error()));
    out.emplace_back(records::CopyOp{source.native(), within->native()});
  }
  return out;
}

}  // namespace vlm::mod_installs
