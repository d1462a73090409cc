/*
 * Finds the data root for this start and carries out a pending move. resolve_data_root reads the
 * location row; a pending move then goes through make_ready_copy and switch_over, each of which
 * ends by updating that row, so a start cut off between them resumes from the recorded copy. A
 * failed move is cleared from the row with its error text, and the current root is returned.
 * Callers see an error only when the location database fails or a recorded active root has no
 * acceptable manager.db.
 */
#include "storage/location/resolve.hpp"

#include <random>
#include <system_error>

#include "core/platform/fd_io.hpp"
#include "core/safe_fs/file_ops.hpp"
#include "core/safe_fs/move_remove.hpp"
#include "records/pending_move.hpp"
#include "storage/db/manager_db.hpp"
#include "storage/location/data_root_copy.hpp"
#include "storage/location/entry_checks.hpp"
#include "storage/location/file_transaction_lock.hpp"
#include "storage/location/move_request.hpp"

namespace vlm::storage_location {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kStagingAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::size_t kStagingSuffixLength = 6;
constexpr int kStagingNameAttempts = 64;
constexpr std::string_view kChangedDuringCopyText = "迁移暂存目录或所选文件夹已改变";
constexpr std::string_view kTargetTakenText = "迁移目标已被占用";

// A null active means the default root is in use; a null pending means there is nothing to move.
struct LocationRow {
  std::optional<std::string> active;
  std::optional<std::string> pending;
};

std::string random_suffix() {
  // The suffix only makes clashes unlikely: 62 characters in six places give about 57 billion
  // names. A name already in use is handled by the retry in create_staging_folder.
  static thread_local std::mt19937 engine{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, kStagingAlphabet.size() - 1);
  std::string out;
  for (std::size_t i = 0; i < kStagingSuffixLength; ++i) out += kStagingAlphabet[pick(engine)];
  return out;
}

Result<fs::path> create_staging_folder(const fs::path& parent) {
  for (int attempt = 0; attempt < kStagingNameAttempts; ++attempt) {
    // A sibling of the target, so that the later switch can be a rename within one file system.
    const fs::path stage = parent / (std::string(kStagingPrefix) + random_suffix());
    // It becomes the data root: the user's alone, as the first start's is.
    auto created = safe_fs::create_private_dir_new(stage.native());
    if (created) return stage;
    // Only a taken name is worth another try; a full or read-only disk would fail the same way for
    // each name.
    if (created.error().kind() != ErrorKind::Io || created.error().os_kind() != "already exists") {
      return fail(std::move(created.error()));
    }
  }
  return fail(AppError::io("no free name for the staging folder in " + parent.string(), "already exists"));
}

// Stage A: a verified copy of `root` in a new staging folder beside the target, recorded as the
// ready copy. A failure removes the staging folder again.
Result<records::ReadyCopy> make_ready_copy(StorageLocation::Locked& guard, const fs::path& root,
                                           records::Migration& migration) {
  const fs::path& target = migration.target;
  {
    auto conn = open_manager_db_for_move(root);
    if (!conn) return fail(std::move(conn.error()));
    // Checked before the log is folded in, so a move that is refused here leaves manager.db as it
    // was. The connection goes out of scope before the copy starts.
    if (auto ok = check_migration_preconditions(*conn, root, target); !ok) return fail(std::move(ok.error()));
    if (auto ok = checkpoint_and_verify_db(*conn); !ok) return fail(std::move(ok.error()));
  }
  const fs::path parent = target.parent_path();
  auto stage = create_staging_folder(parent);
  if (!stage) return fail(std::move(stage.error()));

  // Stays empty until the new folder has been identified; the cleanup below chooses its way of
  // removal by it.
  std::optional<platform::FileIdentity> identity;
  auto copy = [&]() -> Status {
    auto first = require_entry_identity(*stage);
    if (!first) return fail(std::move(first.error()));
    identity = *first;
    if (auto ok = migrate_storage_location(root, *stage, target); !ok) return ok;
    // The copy is given the folder by path. A different identity afterwards means another folder
    // took that name meanwhile, so the result cannot be recorded as the verified copy.
    auto again = require_entry_identity(*stage);
    if (!again) return fail(std::move(again.error()));
    if (*again != *identity) return fail(AppError::conflict(std::string(kChangedDuringCopyText)));
    // The same test for the chosen folder, against the identity noted when the move was requested.
    auto chosen = require_entry_identity(parent);
    if (!chosen) return fail(std::move(chosen.error()));
    if (*chosen != migration.parent_identity) return fail(AppError::conflict(std::string(kChangedDuringCopyText)));
    migration.ready = records::ReadyCopy{*stage, *identity};
    auto text = records::write_migration(migration);
    if (!text) return fail(std::move(text.error()));
    // From this update on, a start that is cut off finds the copy recorded and goes on with the
    // switch. Before it, the record holds no copy and the next start makes a new one.
    auto updated = guard->execute("UPDATE location SET pending=?1 WHERE id=1", {*text});
    if (!updated) return fail(std::move(updated.error()));
    return {};
  };
  if (auto ok = copy(); !ok) {
    // Only the folder this start created goes; one replaced meanwhile is left alone.
    if (identity) {
      (void)safe_fs::remove_dir_tree_if_same(stage->native(), *identity);
    } else {
      // No identity was read, so nothing has been copied yet. An error of this removal is dropped
      // in favour of the one that led here.
      std::error_code ec;
      fs::remove_all(*stage, ec);
    }
    return fail(std::move(ok.error()));
  }
  return *migration.ready;
}

// Stage B: the ready copy takes the target's place and becomes the active root.
Result<fs::path> switch_over(StorageLocation::Locked& guard, const fs::path& target, const records::ReadyCopy& ready) {
  auto target_absent = path_is_absent(target);
  if (!target_absent) return fail(std::move(target_absent.error()));
  // Two states can go on: the target is free and the copy waits in staging, or the target already
  // is the copy and the staging name is gone. A foreign folder at the target, or both names
  // present, ends in a conflict.
  if (*target_absent) {
    if (auto ok = safe_fs::move_path_no_replace(ready.stage.native(), target.native(), ready.identity); !ok) {
      return fail(std::move(ok.error()));
    }
    // The copy's new name reaches the disk before the location says the data root is there.
    if (auto ok = platform::flush_folder(target.parent_path()); !ok) return fail(std::move(ok.error()));
  } else {
    auto at_target = safe_fs::stat_path(target.native());
    if (!at_target) return fail(std::move(at_target.error()));
    if (!*at_target) return fail(AppError::invalid(std::string(kEntryUnidentifiedText)));
    auto stage_absent = path_is_absent(ready.stage);
    if (!stage_absent) return fail(std::move(stage_absent.error()));
    // An earlier start renamed the copy into place and stopped before recording it.
    if (**at_target != ready.identity || !*stage_absent) return fail(AppError::conflict(std::string(kTargetTakenText)));
  }
  // Must pass before the row changes: once active names this root, resolve_data_root fails the
  // whole start if this file is not acceptable.
  if (auto ok = check_plain_regular_file(target / db::kManagerDbFileName); !ok) return fail(std::move(ok.error()));
  auto text = storage_path_text(target);
  if (!text) return fail(std::move(text.error()));
  // One statement sets the new root and drops the request, so no start can see the new root with
  // its move still pending.
  auto updated = guard->execute("UPDATE location SET active=?1, pending=NULL, error=NULL WHERE id=1", {*text});
  if (!updated) return fail(std::move(updated.error()));
  return target;
}

}  // namespace

Result<fs::path> resolve_data_root(const StorageLocation& location) {
  // Held until the function returns, so a new request, which needs the same lock, cannot change
  // the row during the move.
  auto guard = location.lock();
  auto row = guard->query_one("SELECT active, pending FROM location WHERE id=1", {},
                              [](const db::Row& r) -> Result<LocationRow> {
                                auto active = r.get<std::optional<std::string>>(0);
                                if (!active) return fail(std::move(active.error()));
                                auto pending = r.get<std::optional<std::string>>(1);
                                if (!pending) return fail(std::move(pending.error()));
                                return LocationRow{std::move(*active), std::move(*pending)};
                              });
  if (!row) return fail(std::move(row.error()));

  fs::path root = location.default_root();
  if (row->active) {
    root = fs::path(*row->active);
    // Failing here keeps the program from falling back to the default root and running on other
    // data. The default root gets no such test, as it may hold no database yet.
    if (auto ok = check_plain_regular_file(root / db::kManagerDbFileName); !ok) return fail(std::move(ok.error()));
  }
  if (!row->pending) return root;

  // Taken only when a move is pending, so an ordinary start does not wait for it; held until the
  // copy and the switch are done.
  auto transactions = lock_global_state();
  // A recorded failure never stops the start: the program goes on with the current root.
  auto record_failure = [&](const AppError& error) -> Result<fs::path> {
    // With pending cleared the move is not tried again at the next start and has to be requested
    // anew. active is left alone, and root still holds the current data root because nothing below
    // assigns it.
    auto updated = guard->execute("UPDATE location SET pending=NULL, error=?1 WHERE id=1", {display_app_error(error)});
    if (!updated) return fail(std::move(updated.error()));
    return root;
  };

  // An unreadable record is this move's failure, not a reason to refuse every later start.
  auto migration = records::read_migration(*row->pending);
  if (!migration) return record_failure(migration.error());
  // Repeated because the chosen folder or the target may have changed between the request and this
  // start.
  if (auto ok = validate_storage_target(location, root, *migration); !ok) return record_failure(ok.error());

  records::ReadyCopy ready;
  // A copy recorded by an earlier start goes straight to the switch; the preconditions and the
  // copy are not run again.
  if (migration->ready) {
    ready = *migration->ready;
  } else {
    auto made = make_ready_copy(guard, root, *migration);
    if (!made) return record_failure(made.error());
    ready = *made;
  }
  auto switched = switch_over(guard, migration->target, ready);
  if (!switched) return record_failure(switched.error());
  return *switched;
}

}  // namespace vlm::storage_location
