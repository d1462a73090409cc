/*
 * Builds the closing pieces of an install plan without touching the disk. Checked mappings and
 * their targets become copy operations, and once the operations have been planned, each planned
 * entry is turned into the record of an installed file. Both conversions keep the order of their
 * input and stop at the first inconsistency, so a partial list is never returned. The remaining
 * functions supply fixed refusals and a status name for the FOMOD selection.
 */
#include "mods/install_library/copy_plan.hpp"

#include <variant>

namespace vlm::install_library {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNoLocalAdapterText = "没有可用于自动匹配的本地适配包";
constexpr std::string_view kModTypeRequiredText = "请选择适配包模组类型";
constexpr std::string_view kNoUsableFomodText = "归档没有有效的 FOMOD 配置";
constexpr std::string_view kMissingListingText = "缺少验证归档的文件清单";

}  // namespace

AppError no_local_adapter_error() { return AppError::invalid(std::string(kNoLocalAdapterText)); }
AppError mod_type_required_error() { return AppError::invalid(std::string(kModTypeRequiredText)); }
AppError no_usable_fomod_error() { return AppError::invalid(std::string(kNoUsableFomodText)); }
AppError missing_verified_listing_error() { return AppError::invalid(std::string(kMissingListingText)); }

std::string fomod_selection_status_name(const std::optional<fomod::FomodPreview>& preview) {
  if (!preview) return "unavailable";
  // Only Safe counts as automatic; any other status leaves the choice to the user.
  return preview->automatic_selection.status == fomod::SelectionStatus::Safe ? "automatic" : "requiresUser";
}

Result<std::vector<records::FileOp>> build_library_copy_operations(const CheckedMappings& mappings,
                                                                   const std::vector<fs::path>& targets,
                                                                   const LibraryInstallEntry& entry, bool archive_source) {
  // The loop below advances `target` without checking for the end, so with three mappings and two
  // targets the third step would read past the vector.
  if (mappings.size() != targets.size()) {
    return fail(AppError::other("library copy plan: " + std::to_string(mappings.size()) + " mappings but " +
                                std::to_string(targets.size()) + " targets"));
  }
  const fs::path cache = entry.payload_cache_dir();
  std::vector<records::FileOp> operations;
  operations.reserve(mappings.size());
  auto target = targets.begin();
  for (const auto& [destination, source] : mappings) {
    // The mapping's source names a member below the cache folder and matters only for an archive;
    // a single file is copied straight from the payload. The destination text is not used either
    // way, since the target already holds its checked absolute path.
    const fs::path src = archive_source ? cache / source : entry.payload_path;
    operations.emplace_back(records::CopyOp{src.native(), target->native()});
    ++target;
  }
  return operations;
}

Result<std::vector<records::InstalledFile>> library_plan_installed_files(const std::vector<records::PlannedEntry>& entries) {
  std::vector<records::InstalledFile> files;
  files.reserve(entries.size());
  for (const auto& entry : entries) {
    // Null when the operation holds another alternative of the variant, which the next check
    // refuses together with a missing source fingerprint.
    const auto* copy = std::get_if<records::CopyOp>(&entry.operation);
    // The planner builds nothing but copies of fingerprinted files; anything else is our fault.
    if (copy == nullptr || !entry.source) {
      return fail(AppError::other("library plan entry is not a copy of a verified file"));
    }
    files.push_back(records::InstalledFile{copy->dst, entry.source->sha256, entry.source->size, entry.before});
  }
  return files;
}

}  // namespace vlm::install_library
