/*
 * Removes packages whose row has the source "builtin": each package folder is moved into the
 * backups, then games are detached and the skill and plug-in rows deleted. The row changes for all
 * packages share one transaction, so a failure at any package undoes them together. The file-state
 * lock is taken first, then the database lock, and both are held to the end.
 */
#include "games/adapters/retire.hpp"

#include "core/paths/paths.hpp"
#include "core/safe_fs/file_ops.hpp"
#include "core/safe_fs/move_remove.hpp"
#include "core/util/time.hpp"
#include "core/util/uuid.hpp"
#include "games/adapters/validate.hpp"
#include "storage/location/file_transaction_lock.hpp"

namespace vlm::adapters {
namespace {

struct BuiltinRow {
  std::string slug;
  std::string install_path;
};

// Only a folder exactly where the package of the slug belongs is moved; a row pointing anywhere
// else leaves that folder alone.
Status move_package_folder(const storage_location::ManagedRoots& roots, const BuiltinRow& row) {
  const std::filesystem::path expected = roots.plugins_dir() / "games" / row.slug;
  // For the slug "abc" only plugins_dir()/games/abc qualifies. Any other path returns success, so
  // the rows are still removed while the folder stays.
  if (!paths::path_components_equal(std::filesystem::path(row.install_path), expected)) return {};
  auto identity = safe_fs::stat_path(expected.string());
  if (!identity) return fail(std::move(identity.error()));
  // A folder that is already gone counts as done, so its rows can still be cleaned up.
  if (!*identity) return {};
  const std::filesystem::path retired_dir = roots.backups_dir() / "retired-adapters";
  if (auto ok = safe_fs::ensure_dir_path(retired_dir.string()); !ok) return ok;
  // The random suffix keeps a second retirement of the same slug from colliding with an earlier
  // backup.
  const std::filesystem::path target = retired_dir / (row.slug + "-" + util::new_uuid_v4());
  return safe_fs::move_path_no_replace(expected.string(), target.string(), *identity);
}

Status retire_rows(db::Connection& conn, const storage_location::ManagedRoots& roots) {
  // The rows are collected in full before the loop, which deletes from the same table.
  auto rows = conn.query_all("SELECT slug,install_path FROM plugins WHERE source='builtin'", {},
                             [](const db::Row& r) -> Result<BuiltinRow> {
                               auto slug = r.get<std::string>(0);
                               if (!slug) return fail(std::move(slug.error()));
                               auto path = r.get<std::string>(1);
                               if (!path) return fail(std::move(path.error()));
                               return BuiltinRow{std::move(*slug), std::move(*path)};
                             });
  if (!rows) return fail(std::move(rows.error()));
  for (const BuiltinRow& row : *rows) {
    // The slug becomes a path component in the folder move, so it has to pass the slug rules
    // first.
    if (auto ok = validate_adapter_slug(row.slug); !ok) return ok;
    if (auto ok = move_package_folder(roots, row); !ok) return ok;
    const std::string now = util::now_timestamp();
    // Games bound to the slug lose both slug and version. The deletes repeat the source condition,
    // so a skill of the same name from another source is kept.
    for (auto [sql, params] :
         {std::pair{std::string_view("UPDATE games SET adapter_slug=NULL,adapter_version=NULL,"
                                     "updated_at=?2 WHERE adapter_slug=?1"),
                    db::Params{row.slug, now}},
          std::pair{std::string_view("DELETE FROM skills WHERE name=?1 AND source='builtin'"), db::Params{row.slug}},
          std::pair{std::string_view("DELETE FROM plugins WHERE slug=?1 AND source='builtin'"), db::Params{row.slug}}}) {
      if (auto done = conn.execute(sql, params); !done) return fail(std::move(done.error()));
    }
  }
  return {};
}

}  // namespace

Status retire_builtin_adapters(const db::ManagerDb& db, const storage_location::ManagedRoots& roots) {
  auto file_lock = storage_location::lock_global_state();
  auto locked = db.lock();
  db::Connection& conn = locked.conn();
  // IMMEDIATE takes SQLite's write lock at once, so a competing writer shows up here, before any
  // folder is moved.
  if (auto begun = conn.execute("BEGIN IMMEDIATE"); !begun) return fail(std::move(begun.error()));
  Status outcome = retire_rows(conn, roots);
  if (outcome) {
    if (auto committed = conn.execute("COMMIT"); !committed) outcome = fail(std::move(committed.error()));
  }
  // A failed COMMIT can leave the transaction open, while some SQLite errors already end it, hence
  // the test. The rollback result is dropped so that the first error reaches the caller.
  if (!outcome && conn.in_transaction()) (void)conn.execute("ROLLBACK");
  return outcome;
}

}  // namespace vlm::adapters
