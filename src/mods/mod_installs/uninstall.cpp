/*
 * Plans an uninstall as a set of moves into the trash, and checks such moves again when they are
 * to be applied or undone. Planning checks the manifest and its owners, builds the trash entries,
 * validates them as a file plan and records everything in one database transaction. The later
 * check repeats the manifest test and compares given entries with the stored trash records. In the
 * other direction, the paths a rollback would bring back are collected and tested against the
 * installs now on record.
 */
#include "mods/mod_installs/uninstall.hpp"

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "core/paths/paths.hpp"
#include "core/util/time.hpp"
#include "files/transaction/fingerprint.hpp"
#include "files/transaction/plan.hpp"
#include "files/trash/move.hpp"
#include "mods/installs/install_queries.hpp"
#include "mods/installs/install_records.hpp"
#include "mods/mod_installs/uninstall_checks.hpp"
#include "records/trash_request.hpp"
#include "storage/location/file_transaction_lock.hpp"
#include "web/download_tasks/path_keys.hpp"

namespace vlm::mod_installs {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kMissingManifestText = "缺少待恢复安装记录 {} 的文件清单";
constexpr std::string_view kSameRestoreText = "同一恢复计划中，安装记录 {} 与其他恢复项的路径冲突：{}";

// Reduces a full install record to the fields the manifest check works on.
UninstallSubject subject_of(const records::InstallSummary& install) {
  return UninstallSubject{install.id, install.game_id, install.status, install.install_root, install.files};
}

}  // namespace

// Returns the paths to be removed, or the first reason not to remove them. It is shared by
// planning and by the later verification, so both apply the same rules. No second install and no
// project are passed, as an uninstall brings in neither.
Result<std::vector<std::string>> build_uninstall_plan(const transaction::TransactionContext& ctx,
                                                      const records::InstallSummary& install) {
  auto paths = check_uninstall_manifest(ctx, subject_of(install));
  if (!paths) return fail(std::move(paths.error()));
  if (auto ok = installs::check_paths_against_other_installs(ctx.db, install.id, std::nullopt, *paths, std::nullopt); !ok) {
    return fail(std::move(ok.error()));
  }
  return paths;
}

// The file-transaction lock is taken before the install is read and held until return, so the
// state that was checked is also the state that gets recorded.
Result<records::FilePlan> plan_uninstall_body(const transaction::TransactionContext& ctx, std::string_view install_id) {
  auto lock = storage_location::lock_global_state();
  // The trash entries and the plan describe the same files: each single file is read once (a
  // folder is still hashed by its walk each time).
  transaction::FingerprintReuse reuse;
  auto install = installs::load_install_record(ctx.db, install_id);
  if (!install) return fail(std::move(install.error()));
  auto paths = build_uninstall_plan(ctx, *install);
  if (!paths) return fail(std::move(paths.error()));
  // Sorting gives the plan an order that does not depend on how the manifest lists its files. It
  // has to happen before the next two calls, which both work on this list.
  std::ranges::sort(*paths);
  auto resolved = trash::check_trash_move_allowed(ctx, *paths);
  if (!resolved) return fail(std::move(resolved.error()));
  const std::string summary = std::string(kUninstallSummaryPrefix) + install->name;
  auto entries = trash::move_paths_to_trash(ctx.paths, records::TrashRequest{*paths, install->game_id, summary}, *resolved);
  if (!entries) return fail(std::move(entries.error()));
  std::vector<records::FileOp> moves;
  // The file plan is built from the very moves in the trash entries, so the plan and the trash
  // records name the same destinations.
  for (const auto& entry : *entries) moves.emplace_back(entry.move);
  auto plan = transaction::validate_file_plan(ctx, std::move(moves), summary, true, std::nullopt);
  if (!plan) return fail(std::move(plan.error()));
  // Maps each original path to its place in the trash, for comparison with the validated plan.
  TrashByOriginal trash_paths;
  for (const auto& entry : *entries) trash_paths.emplace(entry.item.original_path, entry.item.trash_path);
  // Runs before anything is stored: a plan that disagrees with the manifest or the trash entries
  // leaves no rows behind.
  if (auto ok = check_uninstall_still_valid(plan->entries, manifest_by_path(install->files), std::move(trash_paths)); !ok) {
    return fail(std::move(ok.error()));
  }
  // The plan, the trash items, the link to the install and the game id must stand or fall
  // together. A plan without its trash records would fail the later verification. Immediate mode
  // takes SQLite's write lock at the start, not at the first write.
  auto stored = ctx.db.transaction(
      [&](db::Connection& conn) -> Status {
        // Goes first because the trash items, the link and the game update all refer to plan->id.
        if (auto ok = transaction::insert_planned_transaction(conn, *plan, transaction::kKindInternal); !ok) return ok;
        if (auto ok = trash::record_trash_items(conn, ctx, plan->id, *entries); !ok) return ok;
        auto linked = conn.execute(
            "INSERT INTO install_transactions (install_id,transaction_id,action,created_at) VALUES (?1,?2,'uninstall',?3)",
            {install->id, plan->id, util::now_timestamp()});
        if (!linked) return fail(std::move(linked.error()));
        auto game = conn.execute("UPDATE file_transactions SET game_id=?1 WHERE id=?2", {install->game_id, plan->id});
        if (!game) return fail(std::move(game.error()));
        return {};
      },
      db::Transaction::Mode::Immediate);
  if (!stored) return fail(std::move(stored.error()));
  // Prefixes are stripped only after storing, so the recorded plan keeps its paths as validated
  // and just the returned copy is changed.
  return transaction::strip_plan_verbatim_prefixes(std::move(*plan));
}

// Tests the given entries against the current manifest and the trash records stored for the
// transaction, so a change to either since planning is noticed.
Status verify_uninstall_trash_records(const transaction::TransactionContext& ctx, std::string_view transaction_id,
                                      const std::vector<records::PlannedEntry>& entries, std::string_view install_id) {
  auto install = installs::load_install_record(ctx.db, install_id);
  if (!install) return fail(std::move(install.error()));
  // Only success matters here; the path list itself is not needed.
  if (auto paths = build_uninstall_plan(ctx, *install); !paths) return fail(std::move(paths.error()));
  // Declared outside the block so that the database lock is released before the result is examined
  // and compared.
  Result<TrashByOriginal> trash;
  {
    auto guard = ctx.db.lock();
    trash = read_uninstall_trash_records(guard.conn(), ctx.paths, transaction_id, install->game_id);
  }
  if (!trash) return fail(std::move(trash.error()));
  return check_uninstall_still_valid(entries, manifest_by_path(install->files), std::move(*trash));
}

// Two tests in turn: the returning paths must have no owner among the installs, then the files of
// each listed install must clash neither with other installs nor with those of an install earlier
// in the list. Empty arguments pass.
Status check_restore_plan_installs(const transaction::TransactionContext& ctx, const installs::PathKeySet& returning,
                                   const std::vector<std::string>& install_ids) {
  if (!returning.empty()) {
    auto guard = ctx.db.lock();
    // No install id is passed, so no install is exempt from the comparison.
    if (auto ok = installs::check_install_file_ownership(guard.conn(), std::nullopt, std::nullopt, returning, std::nullopt);
        !ok) {
      return ok;
    }
  }
  installs::PathKeySet handled;
  for (const auto& id : install_ids) {
    Result<std::optional<std::string>> files_json;
    {
      auto guard = ctx.db.lock();
      files_json = installs::read_install_files_json(guard.conn(), id);
    }
    if (!files_json) return fail(std::move(files_json.error()));
    // An install id without a stored file list is a conflict, not an empty list, because its files
    // could not be checked.
    if (!*files_json) return fail(AppError::conflict(fmt::format(fmt::runtime(kMissingManifestText), id)));
    auto files = records::read_installed_files(**files_json);
    if (!files) return fail(std::move(files.error()));
    // Collected as a set, so a path listed twice in one manifest counts once.
    installs::PathKeySet keys;
    for (const auto& file : *files) keys.insert(download_tasks::path_key(file.path));
    {
      auto guard = ctx.db.lock();
      // Here the install's own id goes along, since its own record naming these files is no clash.
      if (auto ok = installs::check_install_file_ownership(guard.conn(), id, std::nullopt, keys, std::nullopt); !ok) {
        return ok;
      }
    }
    // Compared before this install's keys are added, so its files are not tested against each
    // other. If A and B both list x.dll, A passes and leaves x.dll in handled, and B is then
    // refused with a message naming B and that key.
    for (const auto& key : keys) {
      if (installs::path_key_overlaps(key, handled)) {
        return fail(AppError::conflict(fmt::format(fmt::runtime(kSameRestoreText), id, key)));
      }
    }
    handled.insert(keys.begin(), keys.end());
  }
  return {};
}

// Also accepts a transaction that belongs to no uninstall: the install id then stays empty and
// only the paths coming back from the trash are checked.
Status inspect_uninstall_transaction(const transaction::TransactionContext& ctx, std::string_view transaction_id) {
  std::optional<std::string> install;
  std::vector<std::pair<std::string, std::string>> pairs;
  {
    auto guard = ctx.db.lock();
    auto found = installs::install_of_uninstall_transaction(guard.conn(), transaction_id);
    if (!found) return fail(std::move(found.error()));
    install = std::move(*found);
    // Both queries return an original path first and a destination second, so one reader serves
    // them and the results can be joined into one list.
    const auto read_pair = [](const db::Row& row) -> Result<std::pair<std::string, std::string>> {
      auto first = row.get<std::string>(0);
      auto second = row.get<std::string>(1);
      if (!first) return fail(std::move(first.error()));
      if (!second) return fail(std::move(second.error()));
      return std::pair{std::move(*first), std::move(*second)};
    };
    auto moves = guard->query_all(
        "SELECT src,dst FROM file_transaction_entries WHERE transaction_id=?1 AND op='move' AND src IS NOT NULL "
        "ORDER BY seq",
        {std::string(transaction_id)}, read_pair);
    if (!moves) return fail(std::move(moves.error()));
    auto items = guard->query_all("SELECT original_path,trash_path FROM trash_items WHERE transaction_id=?1 ORDER BY rowid",
                                  {std::string(transaction_id)}, read_pair);
    if (!items) return fail(std::move(items.error()));
    pairs = std::move(*moves);
    // The entries and the trash items usually describe the same moves. A file found in both gives
    // two pairs but one key in the set below.
    pairs.insert(pairs.end(), items->begin(), items->end());
  }
  const fs::path trash = ctx.paths.trash_dir();
  installs::PathKeySet returning;
  for (const auto& [first, second] : pairs) {
    // Only what now lies in the trash would return from it. A move from a.dll to another folder
    // outside the trash is skipped, while one from a.dll into the trash adds the key of a.dll.
    if (paths::path_starts_with_components(trash, fs::path(second))) returning.insert(download_tasks::path_key(first));
  }
  std::vector<std::string> ids;
  if (install) ids.push_back(*install);
  // Called after the guard's block has ended, because this function takes the database lock again
  // for each of its own steps.
  return check_restore_plan_installs(ctx, returning, ids);
}

}  // namespace vlm::mod_installs
