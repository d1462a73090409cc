#include "files/snapshot/restore.hpp"

#include <fmt/format.h>

#include "core/paths/paths.hpp"
#include "core/safe_fs/dir_listing.hpp"
#include "core/util/uuid.hpp"
#include "files/snapshot/scan.hpp"
#include "files/snapshot/snapshot.hpp"
#include "files/transaction/path_rules.hpp"
#include "files/transaction/plan.hpp"
#include "storage/location/file_transaction_lock.hpp"

namespace vlm::snapshot {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRootMovedText = "游戏目录已改变，请先确认快照恢复位置";
constexpr std::string_view kKindClashText = "快照路径类型冲突: {}";
constexpr std::string_view kRetainedTargetText = "快照不能恢复到事务保留路径: {}";
constexpr std::string_view kCopyMismatchText = "快照文件校验失败: {}";
constexpr std::string_view kAlreadyEqualText = "游戏目录已经与此快照一致";
constexpr std::string_view kSummaryFormat = "恢复快照: {}";

AppError copy_mismatch(const fs::path& source) {
  return AppError::conflict(fmt::format(fmt::runtime(kCopyMismatchText), paths::display_path(source)));
}

// Some key of the snapshot lies strictly below `relative` (texts compared by components).
bool has_key_below(const TreeEntries& files, const std::string& relative) {
  // In component order every key below `relative` follows it directly.
  const auto next = files.upper_bound(relative);
  return next != files.end() && next->first.starts_with(relative + "\\");
}

// The fingerprint of the snapshot's copy, proved to be what the manifest recorded.
Status check_snapshot_copy(const transaction::TransactionContext& ctx, const fs::path& source,
                           const records::Fingerprint& recorded) {
  std::optional<records::Fingerprint> copy;
  if (recorded.kind == "dir") {
    auto identity = identify_directory(ctx, source);
    if (!identity) return fail(std::move(identity.error()));
    auto listing = safe_fs::open_verified_dir_listing(source.native(), *identity);
    if (!listing) return fail(std::move(listing.error()));
    auto first = safe_fs::read_dir_batch(listing->reader);
    if (!first) return fail(std::move(first.error()));
    if (*first) return fail(copy_mismatch(source));
    auto again = identify_directory(ctx, source);
    if (!again) return fail(std::move(again.error()));
    if (*again != *identity) return fail(copy_mismatch(source));
    copy = directory_fingerprint();
  } else {
    auto file = fingerprint_snapshot_file(source);
    if (!file) return fail(std::move(file.error()));
    copy = std::move(*file);
  }
  if (*copy != recorded) return fail(copy_mismatch(source));
  return {};
}

}  // namespace

Result<records::FilePlan> plan_snapshot_restore(const transaction::TransactionContext& ctx, std::string_view game_id,
                                                std::string_view snapshot_id) {
  auto lock = storage_location::lock_global_state();
  auto root = resolve_snapshot_root(ctx, game_id);
  if (!root) return fail(std::move(root.error()));
  auto list = list_committed_snapshot_paths(ctx, game_id);
  if (!list) return fail(std::move(list.error()));
  const records::SnapshotManifest* record = nullptr;
  for (const auto& snapshot : *list) {
    if (snapshot.id == snapshot_id) {
      record = &snapshot;
      break;
    }
  }
  if (record == nullptr) return fail(AppError::not_found(std::string(snapshot_id)));
  if (!paths::path_components_equal(fs::path(record->root_path), *root)) {
    return fail(AppError::conflict(std::string(kRootMovedText)));
  }
  auto retained = transaction::collect_retained_paths(ctx);
  if (!retained) return fail(std::move(retained.error()));
  auto current = scan_snapshot_tree(ctx, *root, *retained);
  if (!current) return fail(std::move(current.error()));

  const fs::path backup = ctx.paths.backups_dir() / util::new_prefixed_id(kRestoreIdPrefix);
  std::vector<SnapshotPlanItem> items;
  // What the snapshot does not have goes to the backup folder, never away.
  for (const auto& [relative, fingerprint] : current->tree_entries) {
    if (auto known = record->files.find(relative); known != record->files.end()) {
      if (known->second.kind != fingerprint.kind) {
        return fail(AppError::conflict(fmt::format(fmt::runtime(kKindClashText), relative)));
      }
      continue;
    }
    if (has_key_below(record->files, relative)) continue;
    auto source = snapshot_path_to_utf8(*root, relative);
    if (!source) return fail(std::move(source.error()));
    auto target = snapshot_path_to_utf8(backup, relative);
    if (!target) return fail(std::move(target.error()));
    items.push_back(SnapshotPlanItem{records::MoveOp{source->native(), target->native()}, std::nullopt, fingerprint});
  }

  const fs::path copies = fs::path(record->path) / kFilesFolderName;
  const transaction::FolderIndex retained_index(*retained);
  for (const auto& [relative, recorded] : record->files) {
    auto target = snapshot_path_to_utf8(*root, relative);
    if (!target) return fail(std::move(target.error()));
    if (retained_index.covers(*target)) {
      return fail(AppError::conflict(fmt::format(fmt::runtime(kRetainedTargetText), relative)));
    }
    auto source = snapshot_path_to_utf8(copies, relative);
    if (!source) return fail(std::move(source.error()));
    if (auto ok = check_snapshot_target_path(ctx, *source); !ok) return fail(std::move(ok.error()));
    if (auto ok = check_snapshot_copy(ctx, *source, recorded); !ok) return fail(std::move(ok.error()));

    std::optional<records::Fingerprint> now;
    if (auto found = current->tree_entries.find(relative); found != current->tree_entries.end()) now = found->second;
    if (now == recorded) continue;
    if (recorded.kind == "dir") {
      items.push_back(SnapshotPlanItem{records::MkdirOp{target->native()}, now, std::nullopt});
    } else {
      items.push_back(SnapshotPlanItem{records::CopyOp{source->native(), target->native()}, now, recorded});
    }
  }
  if (items.empty()) return fail(AppError::conflict(std::string(kAlreadyEqualText)));

  auto plan = compare_snapshot_plan(ctx, items, fmt::format(fmt::runtime(kSummaryFormat), record->label));
  if (!plan) return fail(std::move(plan.error()));
  if (auto ok = check_snapshot_path_unchanged(current->visited_directories, ctx); !ok) return fail(std::move(ok.error()));
  auto stored = ctx.db.transaction([&](db::Connection& conn) -> Status {
    if (auto ok = check_snapshot_root_registered(conn, game_id, *root); !ok) return ok;
    return transaction::insert_planned_transaction(conn, *plan, transaction::kKindInternal);
  });
  if (!stored) return fail(std::move(stored.error()));
  return plan;
}

}  // namespace vlm::snapshot
