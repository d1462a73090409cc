/*
 * Guards an install plan at both ends. Before planning, the payload path is narrowed to a plain
 * file under the downloads or staging folder. After planning, the finished entries are compared
 * with the verified digests, summed against the free space of the target volume and turned into
 * the installed-file list. For a replacement, old files that the new copies do not write again
 * become trash moves. The functions share no state, and the checks return the first failure as an
 * error.
 */
#include "mods/mod_installs/payload_checks.hpp"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <fmt/format.h>
#include <limits>
#include <set>

#include "core/paths/paths.hpp"
#include "core/util/ascii_text.hpp"
#include "core/util/utf8.hpp"
#include "files/archive/catalog.hpp"
#include "storage/location/managed_roots.hpp"

namespace vlm::mod_installs {
namespace {

namespace fs = std::filesystem;

// Compared without regard to ASCII case, so "mod.zip.PART" is refused just like "mod.zip.part".
constexpr std::array<std::string_view, 3> kRefusedEndings{".part", ".rejected", ".json"};
constexpr std::string_view kNoSpaceText = "磁盘空间不足：需要 {} 字节，可用 {} 字节";
constexpr std::string_view kReplacementLabel = "替换 {} 版本；请通过替换事务回滚还原";

AppError sources_mismatch() { return AppError::conflict(std::string(kSourcesMismatchText)); }

}  // namespace

Result<fs::path> check_install_payload(const transaction::TransactionContext& ctx, const fs::path& payload) {
  const auto& roots = ctx.paths;
  for (const auto& dir : {roots.data_root, roots.downloads_dir(), roots.staging_dir()}) {
    // The folders come before the payload, since the containment test below would mean little if
    // one of them had been relinked elsewhere.
    if (auto ok = storage_location::check_dir_not_relinked(roots, dir); !ok) return fail(std::move(ok.error()));
  }
  auto resolved = storage_location::check_registered_root_intact(roots, payload, {}, false);
  if (!resolved) return fail(std::move(resolved.error()));
  auto within = paths::require_path_within_roots(*resolved, {roots.downloads_dir(), roots.staging_dir()});
  if (!within) return fail(std::move(within.error()));
  // lstat does not follow links, so a symbolic link shows as one even when it points at a plain
  // file. It looks at the path as given, because in the resolved one a link may already have been
  // followed.
  struct stat st {};
  if (::lstat(payload.c_str(), &st) != 0) return fail(AppError::io_from_errno(errno, "stat " + payload.string()));
  if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) return fail(AppError::denied(std::string(kPayloadNotFileText)));
  const std::string name = within->filename().native();
  if (!util::is_valid_utf8(name)) return fail(AppError::invalid(std::string(kPayloadNameText)));
  for (const auto ending : kRefusedEndings) {
    if (util::ends_with_ignoring_ascii_case(name, ending)) return fail(AppError::denied(std::string(kPayloadRefusedText)));
  }
  return std::move(*within);
}

Status verify_plan_sources(const records::FilePlan& plan, const fs::path& payload,
                           const std::optional<StagedFiles>& staged) {
  for (const auto& entry : plan.entries) {
    const auto* copy = std::get_if<records::CopyOp>(&entry.operation);
    // Any operation other than a copy fails the whole check, so a plan with trash moves has to be
    // reduced to its copies before the call.
    if (copy == nullptr) return fail(sources_mismatch());
    const fs::path source(copy->src);
    if (!staged) {
      if (!paths::path_components_equal(source, payload)) return fail(sources_mismatch());
      continue;
    }
    const auto found = staged->find(source);
    if (found == staged->end() || !entry.source || entry.source->sha256 != found->second) {
      return fail(sources_mismatch());
    }
  }
  return {};
}

Status check_install_disk_space(const records::FilePlan& plan, const fs::path& install_root, std::stop_token stop) {
  // The tests are ordered so that no sum can wrap: the first keeps size + kPerFileAllowance in
  // range, and only then is that sum taken from the maximum. Files of 1000 and 5000 bytes need
  // 5096 + 9096 = 14192 bytes.
  constexpr std::uint64_t kLargest = std::numeric_limits<std::uint64_t>::max() - kPerFileAllowance;
  std::uint64_t total = 0;
  for (const auto& entry : plan.entries) {
    if (stop.stop_requested()) return fail(AppError::cancelled());
    if (!std::holds_alternative<records::CopyOp>(entry.operation) || !entry.source) continue;
    const std::uint64_t size = entry.source->size;
    if (size > kLargest || total > std::numeric_limits<std::uint64_t>::max() - (size + kPerFileAllowance)) {
      return fail(AppError::invalid(std::string(kBudgetOverflowText)));
    }
    total += size + kPerFileAllowance;
  }
  // The install root may not exist yet: its volume is that of its nearest existing folder.
  fs::path existing = install_root;
  // Climbs only while a folder is missing; another error, such as denied access, ends the check.
  // If /games/x/mods is missing but /games/x exists, the latter is measured. A path that is its
  // own parent has nowhere left to climb.
  while (true) {
    struct stat st {};
    if (::lstat(existing.c_str(), &st) == 0) break;
    if (errno != ENOENT) return fail(AppError::io_from_errno(errno, "stat " + existing.string()));
    if (!existing.has_parent_path() || existing.parent_path() == existing) {
      return fail(AppError::invalid(std::string(kNoVolumeText)));
    }
    existing = existing.parent_path();
  }
  auto usable = archive::available_disk_budget(existing.native());
  if (!usable) return fail(std::move(usable.error()));
  if (total > *usable) return fail(AppError::invalid(fmt::format(fmt::runtime(kNoSpaceText), total, *usable)));
  return {};
}

std::vector<records::InstalledFile> build_installed_files(const records::FilePlan& plan, bool replacement) {
  std::vector<records::InstalledFile> out;
  for (const auto& entry : plan.entries) {
    const auto* copy = std::get_if<records::CopyOp>(&entry.operation);
    if (copy == nullptr || !entry.source) continue;
    out.push_back(records::InstalledFile{copy->dst, entry.source->sha256, entry.source->size,
                                         replacement ? std::nullopt : entry.before});
  }
  return out;
}

Result<std::vector<trash::TrashEntry>> plan_replacement_trash(const transaction::TransactionContext& ctx,
                                                              const std::vector<records::CopyOp>& copies,
                                                              const ReplacedInstall& replaced) {
  // Old files a and b with new copies b and c leave only a for the trash, as b is written again by
  // its copy.
  std::set<fs::path> targets;
  for (const auto& copy : copies) targets.insert(fs::path(copy.dst));
  records::TrashRequest request;
  request.game_id = replaced.game_id;
  request.reason = fmt::format(fmt::runtime(kReplacementLabel), replaced.name);
  for (const auto& file : replaced.files) {
    if (!targets.contains(fs::path(file.path))) request.paths.push_back(file.path);
  }
  if (request.paths.empty()) return std::vector<trash::TrashEntry>{};
  return trash::trash_paths_checked(ctx, request);
}

}  // namespace vlm::mod_installs
