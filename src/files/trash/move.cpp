/*
 * Plans the move of chosen paths into the trash and records what a later restore needs. The paths
 * are checked and resolved first, then each becomes an entry with a new id, its display data and
 * its move operation. A validated plan is built from the moves and stored together with the item
 * rows. The chosen files stay in place meanwhile: only item folders and manifests are written
 * beside the database, and the items are listed once the plan's transaction has committed.
 */
#include "files/trash/move.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/logging/guarded.hpp"
#include "core/paths/paths.hpp"
#include "core/safe_fs/directory_handle.hpp"
#include "core/safe_fs/file_ops.hpp"
#include "core/safe_fs/keep_previous.hpp"
#include "core/util/time.hpp"
#include "core/util/utf8.hpp"
#include "core/util/uuid.hpp"
#include "files/transaction/fingerprint.hpp"
#include "files/transaction/path_rules.hpp"
#include "files/transaction/plan.hpp"
#include "files/transaction/steps.hpp"
#include "storage/location/file_transaction_lock.hpp"

namespace vlm::trash {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLinkText = "不能移动符号链接";
constexpr std::string_view kRetainedText = "不能移走事务保留目录";
constexpr std::string_view kManagerDataText = "不能移动管理器内部数据或已登记的根目录";
constexpr std::string_view kModsText = "不能通过通用回收站移走 Mods 库目录或库文件：{}。请通过 Mods 库管理入口操作。";
constexpr std::string_view kSummary = "移入回收站";
constexpr std::string_view kNotRestorableFormat = "{}，无法按原名从回收站还原，程序不把它移入回收站: {}";
constexpr std::string_view kDatabaseFiles[] = {"manager.db", "manager.db-wal", "manager.db-shm"};
// Each manifest waits for two flushes of its own; several are written at once to keep the disk busy.
constexpr std::size_t kManifestThreads = 8;
constexpr std::size_t kManifestsPerThread = 16;

// True if `path` is `prefix` itself or lies below it. The argument order matters, because
// is_manager_data asks the question in both directions.
bool under(const fs::path& prefix, const fs::path& path) { return paths::path_starts_with_components_exact(prefix, path); }

// Dropping the hyphens leaves 32 hex digits after the prefix, which plain_id accepts; a purge
// refuses an id with other characters.
std::string new_item_id() {
  std::string id(kItemIdPrefix);
  for (char c : util::new_uuid_v4()) {
    if (c != '-') id += c;
  }
  return id;
}

// With a registered root /games/a, moving /games or /games/a is refused because the root would go
// along, while /games/a/file passes this test. For the backups and trash folders it is the other
// way round: whatever lies inside them is refused. The database files are compared one by one,
// since being inside the data root is not by itself a reason to refuse.
bool is_manager_data(const storage_location::ManagedRoots& roots, const transaction::PathList& registered,
                     const fs::path& path) {
  if (under(path, roots.data_root) || under(roots.backups_dir(), path) || under(roots.trash_dir(), path)) return true;
  for (const auto& root : registered) {
    if (under(path, root)) return true;
  }
  for (const auto name : kDatabaseFiles) {
    if (paths::path_components_equal(path, roots.data_root / name)) return true;
  }
  return false;
}

}  // namespace

// Only builds the path: nothing is created, and the id is not checked here. Planning and purging
// both use it, so they agree on where an item lives.
fs::path item_folder(const storage_location::ManagedRoots& paths, std::string_view id) {
  return paths.trash_dir() / std::string(id);
}

// The result has one path for each input, in the same order, which move_paths_to_trash needs to
// name the right request path in its error. The first refused path ends the check for all of them.
Result<std::vector<fs::path>> check_trash_move_allowed(const transaction::TransactionContext& ctx,
                                                       const std::vector<std::string>& paths) {
  std::vector<fs::path> out;
  if (paths.empty()) return out;
  auto registered = transaction::list_registered_roots(ctx.db);
  if (!registered) return fail(std::move(registered.error()));
  auto retained_paths = transaction::collect_retained_paths(ctx);
  if (!retained_paths) return fail(std::move(retained_paths.error()));
  const transaction::FolderIndex retained(*retained_paths);
  for (const auto& text : paths) {
    // c_str() ends at the first NUL, so without this test lstat would look at a shorter path than
    // the one given.
    if (auto ok = paths::reject_nul_path_text(text); !ok) return fail(std::move(ok.error()));
    struct stat st {};
    // lstat reports a link as itself, so it can be refused before the path is resolved.
    if (::lstat(text.c_str(), &st) != 0) return fail(AppError::io_from_errno(errno, paths::display_path(text)));
    if (S_ISLNK(st.st_mode)) return fail(AppError::denied(std::string(kLinkText)));
    auto resolved = storage_location::check_registered_root_intact(ctx.paths, fs::path(text), *registered, false);
    if (!resolved) return fail(std::move(resolved.error()));
    if (retained.covers(*resolved)) return fail(AppError::denied(std::string(kRetainedText)));
    if (is_manager_data(ctx.paths, *registered, *resolved)) return fail(AppError::denied(std::string(kManagerDataText)));
    // A restore puts the item back under its name, and the program writes no name that Windows'
    // rules refuse: such an item could never come back.
    if (const auto refusal = paths::windows_name_refusal(resolved->filename().native())) {
      return fail(AppError::denied(
          fmt::format(fmt::runtime(kNotRestorableFormat), *refusal, paths::display_path(resolved->native()))));
    }
    out.push_back(std::move(*resolved));
  }
  return out;
}

Result<std::vector<TrashEntry>> move_paths_to_trash(const storage_location::ManagedRoots& paths,
                                                    const records::TrashRequest& request,
                                                    const std::vector<fs::path>& resolved) {
  std::vector<TrashEntry> out;
  out.reserve(resolved.size());
  // Each path is described in turn below; the large files are read together first.
  const transaction::ScanAhead ahead([&] {
    std::vector<std::string> texts;
    for (const auto& path : resolved) texts.push_back(path.native());
    return texts;
  }());
  for (std::size_t i = 0; i < resolved.size(); ++i) {
    auto fingerprint = transaction::scan_source_tree(resolved[i].native(), false);
    if (!fingerprint) return fail(std::move(fingerprint.error()));
    // No fingerprint means that nothing was found at the path; the error names it as the request
    // gave it.
    if (!*fingerprint) return fail(AppError::not_found(request.paths.at(i)));
    TrashEntry entry;
    entry.item.id = new_item_id();
    const fs::path payload = item_folder(paths, entry.item.id) / kPayloadName;
    // The record is JSON text: a name that is not UTF-8 is shown with replacement characters.
    entry.item.original_path = util::utf8_lossy(resolved[i].native());
    entry.item.trash_path = util::utf8_lossy(payload.native());
    entry.item.label = util::utf8_lossy(resolved[i].filename().native());
    entry.item.size = (*fingerprint)->size;
    entry.item.is_dir = (*fingerprint)->kind == "dir";
    entry.item.game_id = request.game_id;
    entry.item.reason = request.reason;
    entry.item.created_at = util::now_timestamp();
    // The move takes the exact bytes of both paths. The text stored above may contain replacement
    // characters and then no longer names the file on disk.
    entry.move = records::MoveOp{resolved[i].native(), payload.native()};
    out.push_back(std::move(entry));
  }
  return out;
}

// Does the checks and builds the entries but stores nothing. The file-transaction lock, the Mods
// library test and the hooks belong to move_paths_to_trash_guarded, and the transaction id stays
// unset until record_trash_items.
Result<std::vector<TrashEntry>> trash_paths_checked(const transaction::TransactionContext& ctx,
                                                    const records::TrashRequest& request) {
  auto resolved = check_trash_move_allowed(ctx, request.paths);
  if (!resolved) return fail(std::move(resolved.error()));
  return move_paths_to_trash(ctx.paths, request, *resolved);
}

namespace {

// Writes the manifest of one item into its folder. Through the safe file layer: the item folder
// is opened without following links, and a manifest already there (a planning attempt that
// failed later) is kept beside the new one.
Status write_item_manifest(const storage_location::ManagedRoots& paths, const records::TrashItem& item) {
  const fs::path folder = item_folder(paths, item.id);
  // The payload is moved into this folder later: its name reaches the disk first.
  if (auto ok = transaction::ensure_folder_durable(folder.native()); !ok) return ok;
  auto dir = safe_fs::open_path_on_local_volume(folder.native(), safe_fs::CreateMissing::No);
  if (!dir) return fail(std::move(dir.error()));
  return safe_fs::replace_file_keeping_previous(*dir, kManifestName, records::write_trash_item_manifest(item));
}

// Every item's manifest, several at a time; the error of the first failing item in order.
Status write_item_manifests(const storage_location::ManagedRoots& paths, const std::vector<TrashEntry>& entries) {
  // One thread for every 16 manifests begun, at most 8: 16 entries give 1, 17 give 2 and 200 give
  // 8. No entries give 0, and the work then runs on the calling thread and ends at once.
  const std::size_t threads = std::min(kManifestThreads, (entries.size() + kManifestsPerThread - 1) / kManifestsPerThread);
  // Each item has its own slot, so the workers need no lock. Items skipped after a failure keep
  // the success value; the error is still found below, because its slot is filled before `failed`
  // is set.
  std::vector<Status> outcomes(entries.size());
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  const auto work = [&] {
    // The counter gives each index to one worker only. After a failure no further item is begun,
    // but manifests already being written are finished.
    for (std::size_t i = next++; i < entries.size() && !failed; i = next++) {
      // An exception must not leave a worker thread; it becomes the item's error.
      outcomes[i] = run_guarded("trash manifest", [&] { return write_item_manifest(paths, entries[i].item); });
      if (!outcomes[i]) failed = true;
    }
  };
  if (threads <= 1) {
    work();
  } else {
    // The threads are joined when the pool goes out of scope at the end of this block, so every
    // outcome is final before the loop below reads it.
    std::vector<std::jthread> pool;
    pool.reserve(threads);
    for (std::size_t t = 0; t < threads; ++t) pool.push_back(threads::start_jthread("trash manifest", work));
  }
  for (auto& outcome : outcomes) {
    if (!outcome) return outcome;
  }
  return {};
}

}  // namespace

Status record_trash_items(db::Connection& conn, const transaction::TransactionContext& ctx, std::string_view transaction_id,
                          std::vector<TrashEntry>& entries) {
  // Set before anything is written, so the item handed to the manifest writer and the inserted row
  // carry the same id.
  for (auto& entry : entries) entry.item.transaction_id = std::string(transaction_id);
  // Manifests come before the rows: if one fails, no row is inserted. Files already written are
  // not undone by a database rollback.
  if (auto ok = write_item_manifests(ctx.paths, entries); !ok) return ok;
  auto insert = conn.cached(
      "INSERT INTO trash_items (id,original_path,trash_path,size,is_dir,game_id,transaction_id,label,reason,created_at) "
      "VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10)");
  if (!insert) return fail(std::move(insert.error()));
  for (const auto& entry : entries) {
    const auto& item = entry.item;
    // The size is stored as a signed 64-bit number and cast back by read_trash_item_row; a missing
    // game id becomes NULL.
    auto row = (*insert)->execute({item.id, item.original_path, item.trash_path, static_cast<std::int64_t>(item.size),
                                   item.is_dir, item.game_id ? db::Value(*item.game_id) : db::Value(std::nullopt),
                                   item.transaction_id, item.label, item.reason, item.created_at});
    if (!row) return fail(std::move(row.error()));
  }
  return {};
}

Result<records::FilePlan> move_paths_to_trash_guarded(const transaction::TransactionContext& ctx,
                                                      const records::TrashRequest& request,
                                                      const std::optional<std::string>& label) {
  // Taken before the checks and held until the return, so no other holder of this lock can run
  // between checking the paths and storing the plan.
  auto lock = storage_location::lock_global_state();
  // The trash entries and the plan describe the same files: each single file is read once (a
  // folder is still hashed by its walk each time).
  transaction::FingerprintReuse reuse;
  auto resolved = check_trash_move_allowed(ctx, request.paths);
  if (!resolved) return fail(std::move(resolved.error()));
  if (!resolved->empty()) {
    const fs::path mods = ctx.paths.mods_dir();
    for (const auto& path : *resolved) {
      // Tested in both directions: with the library at /data/mods, moving /data/mods/x is refused,
      // and so is moving /data, which would take the library along.
      if (paths::path_starts_with_components(mods, path) || paths::path_starts_with_components(path, mods)) {
        return fail(AppError::denied(fmt::format(fmt::runtime(kModsText), paths::display_path(path))));
      }
    }
    if (ctx.hooks) {
      std::vector<std::string> texts;
      for (const auto& path : *resolved) texts.push_back(path.native());
      // The hooks get the resolved paths, not the request's text, and are not asked when the
      // request is empty.
      for (const auto& check : ctx.hooks->trash_paths_checks()) {
        if (auto ok = check(ctx, texts); !ok) return fail(std::move(ok.error()));
      }
    }
  }
  auto entries = move_paths_to_trash(ctx.paths, request, *resolved);
  if (!entries) return fail(std::move(entries.error()));
  // A given label replaces the file name on every entry alike.
  if (label) {
    for (auto& entry : *entries) entry.item.label = *label;
  }
  std::vector<records::FileOp> moves;
  for (const auto& entry : *entries) moves.emplace_back(entry.move);
  auto plan = transaction::validate_file_plan(ctx, std::move(moves), std::string(kSummary), true, std::nullopt);
  if (!plan) return fail(std::move(plan.error()));
  // The plan goes in first and the items are then recorded under its id. Both belong to one
  // database transaction, so an error from either step leaves no plan without its items.
  auto stored = ctx.db.transaction([&](db::Connection& conn) -> Status {
    if (auto ok = transaction::insert_planned_transaction(conn, *plan, transaction::kKindInternal); !ok) return ok;
    return record_trash_items(conn, ctx, plan->id, *entries);
  });
  if (!stored) return fail(std::move(stored.error()));
  return plan;
}

}  // namespace vlm::trash
