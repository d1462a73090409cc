/*
 * Decides in two stages whether a new version may take an old install's place. The request check
 * works from the old install's record and returns it with the new origin; the entry check takes
 * that pair and strikes each old file off a list as a planned copy or move accounts for it. Files
 * are matched by path_key rather than by raw path text. Both stages stop at the first refusal and
 * write nothing.
 */
#include "mods/mod_installs/replacement.hpp"

#include <filesystem>
#include <map>

#include <nlohmann/json.hpp>

#include "core/paths/paths.hpp"
#include "files/transaction/path_rules.hpp"
#include "mods/installs/file_ownership.hpp"
#include "mods/installs/install_queries.hpp"
#include "mods/installs/install_records.hpp"
#include "web/download_tasks/path_keys.hpp"

namespace vlm::mod_installs {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNeedsRecordsText = "版本替换需要新旧归档都有精确下载记录";
constexpr std::string_view kNotReplaceableText = "原版本不再处于可替换状态，或登记游戏、Mod 类型、安装根不一致";
constexpr std::string_view kUnreliableText = "旧 Nexus 项目记录缺少游戏域名，不能可靠替换";
constexpr std::string_view kSameProjectText = "只可替换同一来源和项目的不同精确版本";
constexpr std::string_view kNotExclusiveText = "原版本未独占安装文件，或其清单与登记安装根不符";
constexpr std::string_view kOutsideRootText = "替换目标超出原版本的安装根";
constexpr std::string_view kTargetChangedText = "目标已被修改、存在未登记文件或路径别名：";
constexpr std::string_view kOldFileChangedText = "旧版本文件已修改或不能移入回收站：";
constexpr std::string_view kUnknownChangeText = "版本替换含未知变更";
constexpr std::string_view kLeftOverText = "部分旧版本文件未纳入替换计划";

AppError conflict(std::string_view text, std::string_view detail = {}) {
  return AppError::conflict(std::string(text) + std::string(detail));
}

// The root itself does not count as inside: with root C:\Mods, C:\Mods\a.dll passes and C:\Mods is
// refused.
bool strictly_inside(const fs::path& root, const fs::path& path) {
  return paths::path_starts_with_components_exact(root, path) && !paths::path_components_equal(root, path);
}

// An empty fingerprint or one of another kind than "file" never matches, so a missing file counts
// as changed.
bool same_file(const std::optional<records::Fingerprint>& fingerprint, const records::InstalledFile& file) {
  return fingerprint && fingerprint->kind == "file" && fingerprint->size == file.size && fingerprint->sha256 == file.sha256;
}

// Parsing runs with exceptions off, and text that is not valid JSON yields a value that is not an
// object. Broken metadata, an absent key and a value that is not a string therefore all give
// nullopt.
std::optional<std::string> metadata_text(const json::RawJson& metadata, std::string_view key) {
  const auto value = nlohmann::json::parse(metadata.text, nullptr, false);
  if (!value.is_object()) return std::nullopt;
  const auto found = value.find(key);
  if (found == value.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

}  // namespace

// The checks on the record come first and the paths on disk last. Both origins are tested for
// presence before anything dereferences them.
Result<CheckedReplacement> check_replacement_request(const transaction::TransactionContext& ctx,
                                                     std::string_view old_install_id, std::string_view game_id,
                                                     std::string_view install_root, std::string_view mod_type,
                                                     const std::optional<records::DownloadOrigin>& new_origin) {
  auto old = installs::load_install_record(ctx.db, old_install_id);
  if (!old) return fail(std::move(old.error()));
  if (!new_origin || !old->download_origin) return fail(conflict(kNeedsRecordsText));
  const fs::path root(std::string{install_root});
  // A missing modType compares unequal to the requested one, so an install without that metadata
  // is refused here.
  if (old->status != "enabled" || old->game_id != game_id ||
      !paths::path_components_equal(fs::path(old->install_root), root) ||
      metadata_text(old->metadata, "modType") != std::optional<std::string>(std::string(mod_type))) {
    return fail(conflict(kNotReplaceableText));
  }
  if (!installs::is_reliable_download_origin(*new_origin) || !installs::is_reliable_download_origin(*old->download_origin)) {
    return fail(conflict(kUnreliableText));
  }
  // Versions are only compared for equality, not for order: from version 10 to 12 passes, so does
  // 12 to 10, and 10 to 10 is refused.
  if (new_origin->source_id != old->download_origin->source_id ||
      new_origin->project_id != old->download_origin->project_id ||
      new_origin->version_id == old->download_origin->version_id) {
    return fail(conflict(kSameProjectText));
  }
  // An empty file list would pass both loops below without a single test, so it is refused on its
  // own.
  if (old->files.empty()) return fail(conflict(kNotExclusiveText));
  installs::PathKeySet keys;
  // A file with a recorded `before` state, a path outside the root or a key seen earlier in the
  // list disqualifies the whole install. Unique keys also matter later, when the entry check
  // indexes the files by key and emplace would drop a second one.
  for (const auto& file : old->files) {
    if (file.before || !strictly_inside(root, fs::path(file.path)) ||
        !keys.insert(download_tasks::path_key(file.path)).second) {
      return fail(conflict(kNotExclusiveText));
    }
  }
  for (const auto& file : old->files) {
    auto unchanged = transaction::verify_plan_path_unchanged(ctx, file.path, true);
    if (!unchanged) return fail(std::move(unchanged.error()));
  }
  return CheckedReplacement{std::move(*old), *new_origin};
}

Status verify_version_replacement(const transaction::TransactionContext& ctx, const CheckedReplacement& checked,
                                  const std::vector<records::PlannedEntry>& entries, std::string_view new_install_id) {
  const auto& old = checked.old_install;
  const fs::path root(old.install_root);
  // The index shrinks as files are accounted for, while old_keys stays whole so that overlaps are
  // tested against every old path, including those already struck off.
  std::map<std::string, records::InstalledFile> index;
  installs::PathKeySet old_keys;
  for (const auto& file : old.files) {
    index.emplace(download_tasks::path_key(file.path), file);
    old_keys.insert(download_tasks::path_key(file.path));
  }
  installs::PathKeySet targets;
  for (const auto& entry : entries) {
    if (const auto* copy = std::get_if<records::CopyOp>(&entry.operation)) {
      auto unchanged = transaction::verify_plan_path_unchanged(ctx, copy->dst, true);
      if (!unchanged) return fail(std::move(unchanged.error()));
      if (!strictly_inside(root, fs::path(copy->dst))) return fail(conflict(kOutsideRootText));
      const std::string key = download_tasks::path_key(copy->dst);
      const auto found = index.find(key);
      if (found != index.end()) {
        // What the plan saw at the target must still be the file the old install recorded;
        // otherwise the copy would overwrite someone's changes.
        if (!same_file(entry.before, found->second)) return fail(conflict(kTargetChangedText, copy->dst));
        index.erase(found);
      } else if (installs::path_key_overlaps(key, old_keys) || entry.before) {
        return fail(conflict(kTargetChangedText, copy->dst));
      }
      targets.insert(key);
    } else if (const auto* move = std::get_if<records::MoveOp>(&entry.operation)) {
      // A move may only take an old file that no earlier entry has used, still with its recorded
      // content, to an unoccupied place strictly inside the trash.
      const auto found = index.find(download_tasks::path_key(move->src));
      if (found == index.end() || !same_file(entry.source, found->second) || entry.before ||
          !strictly_inside(ctx.paths.trash_dir(), fs::path(move->dst))) {
        return fail(conflict(kOldFileChangedText, move->src));
      }
      index.erase(found);
    } else {
      return fail(conflict(kUnknownChangeText));
    }
  }
  if (!index.empty()) return fail(conflict(kLeftOverText));
  // Only copy targets are checked for other owners. Both the old and the new install id are
  // passed, as these two are the parties to the swap.
  return installs::check_paths_against_other_installs(ctx.db, old.id, std::string(new_install_id),
                                                      std::vector<std::string>(targets.begin(), targets.end()),
                                                      installs::OwnedProject{old.game_id, checked.new_origin});
}

}  // namespace vlm::mod_installs
