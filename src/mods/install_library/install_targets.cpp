/*
 * Turns checked mappings into absolute targets, or refuses the plan as a whole. Each destination
 * is validated, checked for case conflicts and reserved folders, joined to the install root in its
 * on-disk spelling, and then proven to resolve to itself. Once all destinations are known, a
 * second pass looks for one that is a folder of another. Nothing is returned until both passes
 * succeed, and the targets keep the order of the mappings.
 */
#include "mods/install_library/install_targets.hpp"

#include <map>
#include <set>

#include "core/paths/on_disk_spelling.hpp"
#include "core/paths/paths.hpp"
#include "core/util/unicode_text.hpp"
#include "files/transaction/path_rules.hpp"
#include "games/adapters/validate.hpp"
#include "mods/installs/archive_rules.hpp"
#include "mods/installs/file_ownership.hpp"
#include "web/download_tasks/path_keys.hpp"

namespace vlm::install_library {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNoFileText = "安装计划没有文件";
constexpr std::string_view kCaseConflictText = "安装目标含大小写路径冲突";
constexpr std::string_view kRetainedText = "安装目标不能使用事务保留目录";
constexpr std::string_view kThroughLinkText = "安装目标不能经过符号链接";
constexpr std::string_view kContainsText = "文件映射的目标相互包含";

// Records the destination and each of its folders under their lower case; a lower case met
// before with other letters is a case conflict.
Status record_case(std::map<std::string, std::string>& seen, std::string_view destination) {
  // Separators are normalised first because the walk below splits at '/' only.
  std::string path = download_tasks::normalize_path_separators_text(destination);
  while (!path.empty()) {
    // emplace keeps the spelling met first. After "Data/a.txt", the destination "data/b.txt" is
    // new as a file, but its folder "data" meets the stored "Data" and is refused; a second
    // "Data/b.txt" would pass.
    const auto [at, inserted] = seen.emplace(util::lower_case_full(path), path);
    if (!inserted && at->second != path) return fail(AppError::invalid(std::string(kCaseConflictText)));
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) break;
    // Drops the last component, so "a/b/c" is followed by "a/b" and then "a".
    path.resize(slash);
  }
  return {};
}

}  // namespace

Result<fs::path> on_disk_spelling(const fs::path& install_root, std::string_view destination) {
  auto spelled = paths::on_disk_spelling(install_root, download_tasks::normalize_path_separators_text(destination));
  // An empty answer from the path layer is reported as a case conflict, the same refusal that
  // record_case gives for clashes within the plan.
  if (!spelled) return fail(AppError::invalid(std::string(kCaseConflictText)));
  return std::move(*spelled);
}

Result<std::vector<fs::path>> check_install_targets(const storage_location::ManagedRoots& roots, const db::ManagerDb& db,
                                                    const fs::path& install_root, const CheckedMappings& mappings) {
  if (mappings.empty()) return fail(AppError::invalid(std::string(kNoFileText)));
  auto registered = transaction::list_registered_roots(db);
  if (!registered) return fail(std::move(registered.error()));
  // Shared by all mappings, so clashes between different files are found and not just those within
  // one path.
  std::map<std::string, std::string> cases;
  // The transparent comparison lets the containment pass look up a string_view prefix without
  // building a string for each.
  std::set<std::string, std::less<>> destinations;
  std::vector<fs::path> targets;
  targets.reserve(mappings.size());
  for (const auto& [destination, source] : mappings) {
    if (auto ok = adapters::validate_package_relative_path(destination, false); !ok) return fail(std::move(ok.error()));
    if (auto ok = record_case(cases, destination); !ok) return fail(std::move(ok.error()));
    if (installs::has_retained_segment(destination)) return fail(AppError::invalid(std::string(kRetainedText)));
    destinations.insert(destination);
    // Used only as a check; the target itself comes from the on-disk spelling below.
    auto validated = paths::validate_relative_path_text(install_root, destination);
    if (!validated) return fail(std::move(validated.error()));
    auto joined = on_disk_spelling(install_root, destination);
    if (!joined) return fail(std::move(joined.error()));
    auto resolved = storage_location::check_registered_root_intact(roots, *joined, *registered, false);
    if (!resolved) return fail(std::move(resolved.error()));
    if (!paths::path_components_equal(*resolved, *joined)) return fail(AppError::denied(std::string(kThroughLinkText)));
    // One target per mapping, in mapping order: build_library_copy_operations walks the two lists
    // side by side and depends on it.
    targets.push_back(std::move(*joined));
  }
  // Has to wait for the full set, since the containing path may come later. With "a" and
  // "a/b.txt", the slash at index 1 gives the prefix "a", which is itself a destination, so one
  // path would have to be both file and folder. Only proper prefixes are tested, so a destination
  // never matches itself.
  for (const auto& destination : destinations) {
    for (auto slash = destination.find('/'); slash != std::string::npos; slash = destination.find('/', slash + 1)) {
      if (destinations.contains(std::string_view(destination).substr(0, slash))) {
        return fail(AppError::invalid(std::string(kContainsText)));
      }
    }
  }
  return targets;
}

}  // namespace vlm::install_library
