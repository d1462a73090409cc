/*
 * Checks a requested move of the data root and records it as pending, without moving anything.
 * request_storage_migration canonicalises the chosen folder, notes its identity together with the
 * target beneath it, runs both checks and stores the record with a conditional update. The noted
 * identity lets validate_storage_target tell later whether another folder has taken the same path.
 * A failure before the update leaves the location row as it was.
 */
#include "storage/location/move_request.hpp"

#include <system_error>

#include <fmt/format.h>

#include "core/paths/paths.hpp"
#include "core/safe_fs/file_ops.hpp"
#include "core/safe_fs/managed_root.hpp"
#include "storage/location/entry_checks.hpp"

namespace vlm::storage_location {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNotAbsoluteText = "请提供绝对目录路径";
constexpr std::string_view kNotFolderText = "请选择文件夹";
constexpr std::string_view kNoParentText = "无效迁移路径";
constexpr std::string_view kParentChangedText = "所选文件夹已改变，请重新选择";
constexpr std::string_view kOverlapText = "新目录与现有管理器目录重叠，请另选位置";
constexpr std::string_view kTargetExistsText = "所选位置已包含 {} 文件夹，请选择其他位置";
constexpr std::string_view kUnfinishedTransactionText = "请先完成中断事务的恢复，再迁移存储";
constexpr std::string_view kGameOverlapText = "存储目录不能与已登记的游戏目录重叠";
constexpr std::string_view kAlreadyPendingText = "已有存储迁移正在等待重启";

bool overlaps(const fs::path& a, const fs::path& b) {
  return paths::path_starts_with_components(a, b) || paths::path_starts_with_components(b, a);
}

Result<platform::FileIdentity> folder_identity(const fs::path& folder) {
  auto identity = safe_fs::stat_path(folder.native());
  if (!identity) return fail(std::move(identity.error()));
  if (!*identity) return fail(AppError::invalid(std::string(kEntryUnidentifiedText)));
  return **identity;
}

}  // namespace

Status validate_storage_target(const StorageLocation& location, const fs::path& data_root,
                               const records::Migration& migration) {
  const fs::path& target = migration.target;
  const fs::path parent = target.parent_path();
  // A bare name has an empty parent and "/" is its own parent; neither leaves a folder to put the
  // copy in.
  if (parent.empty() || parent == target) return fail(AppError::invalid(std::string(kNoParentText)));
  std::error_code ec;
  // An error while looking also reads as "not a directory" and ends in the same conflict.
  if (!fs::is_directory(parent, ec)) return fail(AppError::conflict(std::string(kParentChangedText)));
  auto identity = folder_identity(parent);
  if (!identity) return fail(std::move(identity.error()));
  // Another folder put under the same name passes the test above but differs in identity.
  if (*identity != migration.parent_identity) return fail(AppError::conflict(std::string(kParentChangedText)));
  // The default root stays off limits even after the data root has moved away from it. With the
  // data root at /d/data, choosing /d/data/sub is refused because the target would lie inside the
  // folder being copied.
  if (overlaps(target, data_root) || overlaps(target, location.default_root())) {
    return fail(AppError::invalid(std::string(kOverlapText)));
  }
  // Once a copy is ready the target may exist: an earlier start can have renamed the copy there
  // before recording the switch. switch_over then decides by identity.
  if (!migration.ready) {
    auto absent = path_is_absent(target);
    if (!absent) return fail(std::move(absent.error()));
    if (!*absent) {
      return fail(AppError::conflict(fmt::format(fmt::runtime(kTargetExistsText), kMovedRootName)));
    }
  }
  return {};
}

Status check_migration_preconditions(db::Connection& conn, const fs::path& data_root, const fs::path& target) {
  // Called only for its error: switch_over has to store this path as text, so one that cannot be
  // stored is refused before the long copy.
  if (auto text = storage_path_text(target); !text) return fail(std::move(text.error()));
  // EXISTS yields one row in either case, so an empty table reads as false and not as a missing
  // result.
  auto unfinished = conn.query_scalar<bool>(
      "SELECT EXISTS(SELECT 1 FROM file_transactions\n"
      "WHERE status IN ('applying', 'rolling_back', 'recovery_failed'))");
  if (!unfinished) return fail(std::move(unfinished.error()));
  if (*unfinished) return fail(AppError::conflict(std::string(kUnfinishedTransactionText)));
  // UNION drops duplicates, so a path present in both tables is checked once.
  auto roots = conn.query_all("SELECT root_path FROM games UNION SELECT path FROM game_user_roots", {},
                              [](const db::Row& row) { return row.get<std::string>(0); });
  if (!roots) return fail(std::move(roots.error()));
  for (const auto& root : *roots) {
    // A game folder that cannot be made absolute stops the move; skipping it would leave a
    // possible overlap undetected.
    auto absolute = paths::absolutize_path(root);
    if (!absolute) return fail(std::move(absolute.error()));
    if (overlaps(*absolute, data_root) || overlaps(*absolute, target)) {
      return fail(AppError::invalid(std::string(kGameOverlapText)));
    }
  }
  return {};
}

Status request_storage_migration(const StorageLocation& location, const fs::path& data_root, const db::ManagerDb& db,
                                 std::string_view parent_text) {
  const fs::path parent{std::string(parent_text)};
  // Tested before canonicalising, which would resolve a relative path against the process's
  // working directory and accept it. An empty text fails here too.
  if (!parent.is_absolute()) return fail(AppError::invalid(std::string(kNotAbsoluteText)));
  // The system calls stop at a NUL byte, so a text holding one would name another folder than
  // the one checked and recorded; it cannot be canonicalised, as the system refuses such a name.
  std::error_code ec;
  fs::path chosen;
  if (parent_text.find('\0') != std::string_view::npos) {
    ec = std::make_error_code(std::errc::invalid_argument);
  } else {
    chosen = fs::canonical(parent, ec);
  }
  if (ec) return fail(AppError::io_from_errno(ec.value(), "canonicalize " + parent.string()));
  if (!fs::is_directory(chosen, ec)) return fail(AppError::invalid(std::string(kNotFolderText)));
  // A folder no road could work in is refused now, not at the start that would move the data.
  if (auto ok = safe_fs::check_folder_manageable(chosen.native()); !ok) return ok;
  auto identity = folder_identity(chosen);
  if (!identity) return fail(std::move(identity.error()));
  // The last member is empty because no copy exists yet, which makes the check below demand a free
  // target as well.
  const records::Migration migration{chosen / kMovedRootName, *identity, std::nullopt};
  if (auto ok = validate_storage_target(location, data_root, migration); !ok) return ok;
  {
    // The block drops this lock before the location's lock is taken, so this request cannot be
    // part of a deadlock between the two.
    auto guard = db.lock();
    if (auto ok = check_migration_preconditions(guard.conn(), data_root, migration.target); !ok) return ok;
  }
  auto text = records::write_migration(migration);
  if (!text) return fail(std::move(text.error()));
  auto guard = location.lock();
  // Testing and writing in one statement lets only one of two competing requests win: the second
  // finds pending set, changes 0 rows and gets the conflict. The error of an earlier failed move
  // is cleared along with it.
  auto changed = guard->execute("UPDATE location SET pending=?1, error=NULL WHERE id=1 AND pending IS NULL", {*text});
  if (!changed) return fail(std::move(changed.error()));
  if (*changed == 0) return fail(AppError::conflict(std::string(kAlreadyPendingText)));
  return {};
}

Status migrate_storage(const StorageLocation& location, const fs::path& data_root, const db::ManagerDb& db,
                       const MigrateStorageArgs& args) {
  return request_storage_migration(location, data_root, db, args.parent);
}

}  // namespace vlm::storage_location
