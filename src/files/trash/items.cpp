/*
 * Lists the trash from the database and either deletes items for good or plans their return. Both
 * actions pick from the same listing, so an item can be chosen only if its move into the trash
 * committed and it has no finished purge. A purge checks the whole selection, then marks each item
 * pending, removes its folder and marks it done. A restore moves no file itself: it builds the
 * moves, lets the hooks refuse them, and stores a plan with links that later mark the items as
 * restored.
 */
#include "files/trash/items.hpp"

#include <sys/stat.h>

#include <set>

#include <fmt/format.h>

#include "core/paths/paths.hpp"
#include "core/safe_fs/file_ops.hpp"
#include "core/safe_fs/move_remove.hpp"
#include "core/util/program_stop.hpp"
#include "core/util/time.hpp"
#include "files/transaction/path_rules.hpp"
#include "files/transaction/plan.hpp"
#include "files/trash/move.hpp"
#include "storage/location/file_transaction_lock.hpp"
#include "storage/location/managed_roots.hpp"

namespace vlm::trash {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kConfirmationText = "缺少清空回收站确认";
constexpr std::string_view kCountText = "清空项目数量应在1至5000之间";
constexpr std::string_view kRepeatedText = "清空项目ID重复";
constexpr std::string_view kReplacementText = "这些文件属于 Mod 替换事务，请通过回滚替换事务恢复旧文件";
constexpr std::string_view kTargetExistsText = "目标已存在: {}";
constexpr std::string_view kPurgeStoppedText = "清空回收站未完成，以下项目未删除: {}。原因: {}";
constexpr std::string_view kRestoreSummary = "还原回收站文件";

// read_trash_item_row reads these columns by position, so their order must match its indexes 0 to
// 11. Column 10 is filled only when a linked restore transaction is committed; a plan that was
// stored but not run leaves the item unrestored. A purge that is still pending does not hide the
// item, so it can be chosen again.
constexpr std::string_view kListSql =
    "SELECT t.id,t.original_path,t.trash_path,t.size,t.is_dir,t.game_id,t.label,t.reason,t.created_at,t.transaction_id,"
    "(SELECT f.finished_at FROM trash_restore_links l JOIN file_transactions f ON f.id=l.transaction_id WHERE "
    "l.item_id=t.id AND f.status='committed' LIMIT 1),"
    "EXISTS(SELECT 1 FROM install_replacements r WHERE r.transaction_id=t.transaction_id) "
    "FROM trash_items t JOIN file_transactions f ON f.id=t.transaction_id WHERE f.status='committed' "
    "AND NOT EXISTS(SELECT 1 FROM trash_purges p WHERE p.item_id=t.id AND p.status='done') ORDER BY t.created_at DESC";

// Links followed: a payload that can be queried at all counts as present.
bool present_on_disk(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Letters, digits and underscores leave no room for a separator or a dot, so an accepted id is a
// single name directly inside the trash folder. The prefix goes through the same test.
bool plain_id(std::string_view id) {
  if (!id.starts_with(kItemIdPrefix)) return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

// The item still follows the fixed layout of the trash: its id names a folder of "trash" that
// resolves to itself, and its payload is that folder's "payload".
Status check_purge_layout(const transaction::TransactionContext& ctx, const records::TrashItem& item) {
  const fs::path folder = item_folder(ctx.paths, item.id);
  const auto escape = [&] { return AppError::path_escape(item.trash_path); };
  if (!plain_id(item.id)) return fail(escape());
  // The stored path must equal the one derived from the id: purge_one deletes the derived folder
  // but uses the stored path to see whether the payload was there.
  if (!paths::path_components_equal(fs::path(item.trash_path), folder / kPayloadName)) return fail(escape());
  auto resolved = storage_location::resolve_within_allowed_roots(folder, {ctx.paths.trash_dir()});
  if (!resolved) return fail(std::move(resolved.error()));
  // A folder that is a link to another place inside the trash would pass the root check above; it
  // fails here because it resolves to a different path.
  if (!paths::path_components_equal(*resolved, folder)) return fail(escape());
  return {};
}

// Deletes one checked item's folder and records the purge; adds its size to `freed` unless the
// payload was already gone.
Status purge_one(const transaction::TransactionContext& ctx, const records::TrashItem& item, std::uint64_t& freed) {
  // Looked up before the removal, because afterwards the payload is gone in either case. With
  // sizes 100, 200 and 50 and the second payload already missing, the purge reports 150.
  const bool had_payload = present_on_disk(item.trash_path);
  {
    auto guard = ctx.db.lock();
    // The mark is stored before anything is deleted, and the database lock is released while the
    // folder is removed. When the item was marked before, its row goes back to pending and keeps
    // the first confirmed_at.
    auto marked = guard->execute(
        "INSERT INTO trash_purges(item_id,status,confirmed_at) VALUES (?1,'pending',?2) ON CONFLICT(item_id) DO UPDATE SET "
        "status='pending'",
        {item.id, util::now_timestamp()});
    if (!marked) return fail(std::move(marked.error()));
  }
  const fs::path folder = item_folder(ctx.paths, item.id);
  auto identity = safe_fs::stat_path(folder.native());
  if (!identity) return fail(std::move(identity.error()));
  // A missing folder is no error: the removal is skipped and the item is still marked done.
  if (*identity) {
    if (auto ok = safe_fs::remove_dir_tree_if_same(folder.native(), **identity); !ok) return ok;
  }
  {
    auto guard = ctx.db.lock();
    // Only this mark takes the item off the listing. If it cannot be written, the item stays
    // listed although its folder is gone.
    auto done = guard->execute("UPDATE trash_purges SET status='done',finished_at=?2 WHERE item_id=?1",
                               {item.id, util::now_timestamp()});
    if (!done) return fail(std::move(done.error()));
  }
  if (had_payload) freed += item.size;
  return {};
}

// The error of a purge that stopped part-way: which items are still in the trash, and why.
AppError purge_stopped(const std::vector<const records::TrashItem*>& chosen, std::size_t failed, const AppError& cause) {
  std::string left;
  // Starts at the failed item itself, which counts as not removed: of a, b and c with a failure at
  // index 1, the text names b and c.
  for (std::size_t i = failed; i < chosen.size(); ++i) {
    if (!left.empty()) left += ", ";
    left += chosen[i]->id;
  }
  std::string text = fmt::format(fmt::runtime(kPurgeStoppedText), left, cause.display());
  // Disk, database and denied errors keep their kind under the new text; the other kinds become a
  // conflict.
  switch (cause.kind()) {
    case ErrorKind::Io: return AppError::io(std::move(text), cause.os_kind());
    case ErrorKind::Db: return AppError::db(std::move(text));
    case ErrorKind::Denied: return AppError::denied(std::move(text));
    default: return AppError::conflict(std::move(text));
  }
}

// The pointer leads into `items`, so the vector must stay alive and unchanged while it is used;
// both callers keep their listing in a local for the whole run.
const records::TrashItem* find_item(const std::vector<records::TrashItem>& items, std::string_view id) {
  for (const auto& item : items) {
    if (item.id == id) return &item;
  }
  return nullptr;
}

}  // namespace

Result<records::TrashItem> read_trash_item_row(const db::Row& row) {
  records::TrashItem item;
  auto text = [&](int index, std::string& out) -> Status {
    auto value = row.get<std::string>(index);
    if (!value) return fail(std::move(value.error()));
    out = std::move(*value);
    return {};
  };
  auto size = row.get<std::int64_t>(3);
  auto is_dir = row.get<bool>(4);
  auto game_id = row.get<std::optional<std::string>>(5);
  auto restored = row.get<std::optional<std::string>>(10);
  auto rollback = row.get<bool>(11);
  if (!size) return fail(std::move(size.error()));
  if (!is_dir) return fail(std::move(is_dir.error()));
  if (!game_id) return fail(std::move(game_id.error()));
  if (!restored) return fail(std::move(restored.error()));
  if (!rollback) return fail(std::move(rollback.error()));
  for (auto [index, out] : {std::pair{0, &item.id},
                            {1, &item.original_path},
                            {2, &item.trash_path},
                            {6, &item.label},
                            {7, &item.reason},
                            {8, &item.created_at},
                            {9, &item.transaction_id}}) {
    if (auto ok = text(index, *out); !ok) return fail(std::move(ok.error()));
  }
  item.size = static_cast<std::uint64_t>(*size);
  item.is_dir = *is_dir;
  item.game_id = std::move(*game_id);
  item.restored_at = std::move(*restored);
  item.restore_requires_rollback = *rollback;
  // Depends on the disk at this moment, not on the database: an item whose payload has disappeared
  // is still listed, with exists false.
  item.exists = present_on_disk(item.trash_path);
  return item;
}

Result<std::vector<records::TrashItem>> list_trash_items(const transaction::TransactionContext& ctx, bool include_restored) {
  std::vector<records::TrashItem> items;
  {
    auto guard = ctx.db.lock();
    auto rows = guard->query_all(kListSql, {}, [](const db::Row& row) { return read_trash_item_row(row); });
    if (!rows) return fail(std::move(rows.error()));
    items = std::move(*rows);
  }
  // Filtered after the query, so the database lock is already released here.
  if (!include_restored) std::erase_if(items, [](const records::TrashItem& item) { return item.restored_at.has_value(); });
  return items;
}

Result<std::uint64_t> gtxnd_aynon_items(const transaction::TransactionContext& ctx, const std::vector<std::string>& ids,
                                        std::string_view confirmation) {
  if (confirmation != kPurgeConfirmation) return fail(AppError::denied(std::string(kConfirmationText)));
  auto lock = storage_location::lock_global_state();
  if (auto ok = storage_location::check_dir_not_relinked(ctx.paths, ctx.paths.data_root); !ok)
    return fail(std::move(ok.error()));
  if (auto ok = storage_location::check_dir_not_relinked(ctx.paths, ctx.paths.trash_dir()); !ok) {
    return fail(std::move(ok.error()));
  }
  if (ids.empty() || ids.size() > kMaxPurgeItems) return fail(AppError::invalid(std::string(kCountText)));
  // Restored items are included, so they can be purged too; an id that is unknown or already
  // purged fails below as not found.
  auto visible = list_trash_items(ctx, true);
  if (!visible) return fail(std::move(visible.error()));

  // Every id is checked before the first folder is deleted, so a refused purge deletes nothing.
  std::set<std::string_view> seen;
  std::vector<const records::TrashItem*> chosen;
  for (const auto& id : ids) {
    if (!seen.insert(id).second) return fail(AppError::invalid(std::string(kRepeatedText)));
    const records::TrashItem* found = find_item(*visible, id);
    if (found == nullptr) return fail(AppError::not_found(id));
    if (auto ok = check_purge_layout(ctx, *found); !ok) return fail(std::move(ok.error()));
    chosen.push_back(found);
  }

  // Reported only when the whole selection succeeds. After a stop or a failure the caller gets the
  // error alone, though the items before it are already deleted.
  std::uint64_t freed = 0;
  for (std::size_t i = 0; i < chosen.size(); ++i) {
    // The program's end stops a long purge between items; those not begun stay in the trash.
    if (util::program_stopping()) return fail(AppError::cancelled());
    if (auto ok = purge_one(ctx, *chosen[i], freed); !ok) return fail(purge_stopped(chosen, i, ok.error()));
  }
  return freed;
}

Result<records::FilePlan> plan_trash_restore(const transaction::TransactionContext& ctx, const std::vector<std::string>& ids,
                                             bool overwrite) {
  auto lock = storage_location::lock_global_state();
  // Items already restored are left out, so asking for one again fails as not found.
  auto visible = list_trash_items(ctx, false);
  if (!visible) return fail(std::move(visible.error()));
  std::vector<const records::TrashItem*> chosen;
  for (const auto& id : ids) {
    const records::TrashItem* found = find_item(*visible, id);
    if (found == nullptr) return fail(AppError::not_found(id));
    chosen.push_back(found);
  }
  // Runs over the whole selection first, so one item of a replacement transaction refuses the
  // restore before any path is resolved.
  for (const auto* item : chosen) {
    if (item->restore_requires_rollback) return fail(AppError::denied(std::string(kReplacementText)));
  }

  std::vector<records::FileOp> moves;
  std::vector<std::string> destinations;
  for (const auto* item : chosen) {
    auto source = storage_location::resolve_within_allowed_roots(fs::path(item->trash_path), {ctx.paths.trash_dir()});
    if (!source) return fail(std::move(source.error()));
    auto registered = transaction::list_registered_roots(ctx.db);
    if (!registered) return fail(std::move(registered.error()));
    auto destination = storage_location::check_registered_root_intact(ctx.paths, fs::path(item->original_path), *registered,
                                                                      false);
    if (!destination) return fail(std::move(destination.error()));
    if (!overwrite && present_on_disk(destination->native())) {
      return fail(AppError::conflict(fmt::format(fmt::runtime(kTargetExistsText), paths::display_path(*destination))));
    }
    moves.emplace_back(records::MoveOp{source->native(), destination->native()});
    destinations.push_back(destination->native());
  }

  // Pairs the install id of an uninstall with the place its item returns to. destinations[i]
  // belongs to chosen[i] because the loop above adds one destination per item in the same order.
  // Items from other transactions add no pair.
  std::vector<std::pair<std::string, std::string>> uninstalled;
  {
    auto guard = ctx.db.lock();
    for (std::size_t i = 0; i < chosen.size(); ++i) {
      auto install = guard->query_optional(
          "SELECT install_id FROM install_transactions WHERE transaction_id=?1 AND action='uninstall'",
          {chosen[i]->transaction_id}, [](const db::Row& row) { return row.get<std::string>(0); });
      if (!install) return fail(std::move(install.error()));
      if (*install) uninstalled.emplace_back(std::move(**install), destinations[i]);
    }
  }
  if (ctx.hooks) {
    // Each check sees all moves at once; the first refusal ends the restore while nothing is
    // stored yet.
    for (const auto& check : ctx.hooks->trash_restore_checks()) {
      if (auto ok = check(ctx, moves, uninstalled); !ok) return fail(std::move(ok.error()));
    }
  }

  auto plan = transaction::validate_file_plan(ctx, std::move(moves), std::string(kRestoreSummary), true, std::nullopt);
  if (!plan) return fail(std::move(plan.error()));
  // The plan and its links are stored together or not at all. A link counts in the listing only
  // once the plan's transaction is committed, so until then the items still show as not restored.
  auto stored = ctx.db.transaction([&](db::Connection& conn) -> Status {
    if (auto ok = transaction::insert_planned_transaction(conn, *plan, transaction::kKindInternal); !ok) return ok;
    for (const auto& id : ids) {
      auto link = conn.execute("INSERT INTO trash_restore_links (item_id,transaction_id) VALUES (?1,?2)", {id, plan->id});
      if (!link) return fail(std::move(link.error()));
    }
    return {};
  });
  if (!stored) return fail(std::move(stored.error()));
  return plan;
}

}  // namespace vlm::trash
