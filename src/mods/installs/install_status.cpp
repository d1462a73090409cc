/*
 * Derives an install's status from its transactions, trash items and replacements, and writes it
 * back together with what depends on it. The derivation is one SQL expression, used both for
 * reading (install_status_sql) and for the stored column. The three refresh entry points on a
 * connection differ only in which installs they select; all end in refresh_in_scope, which runs
 * four statements in a fixed order. Call one after a transaction changes status, or the stored
 * statuses, mod counts and removal marks fall behind.
 */
#include "mods/installs/install_status.hpp"

#include <string>

#include <nlohmann/json.hpp>

namespace vlm::installs {

namespace {

// Both arguments must be string literals, because the text is joined at compile time. It refers to
// installs.id of the surrounding query, as the other macros do.
#define VLM_INSTALL_LINK(action, status)                                                           \
  "EXISTS(SELECT 1 FROM install_transactions l JOIN file_transactions t ON t.id=l.transaction_id " \
  "WHERE l.install_id=installs.id AND l.action='" action "' AND t.status='" status "')"

// A trash item of the uninstall transaction `t` that a committed restore brought back, or not.
#define VLM_TRASH_ITEM(negation)                                                                    \
  "EXISTS(SELECT 1 FROM trash_items ti WHERE ti.transaction_id=t.id AND " negation                  \
  "EXISTS(SELECT 1 FROM trash_restore_links k JOIN file_transactions rt ON rt.id=k.transaction_id " \
  "WHERE k.item_id=ti.id AND rt.status='committed'))"

// The condition sits inside the EXISTS, where t is the uninstall transaction. Two trash tests
// joined by AND therefore speak of the same uninstall, not of two different ones.
#define VLM_COMMITTED_UNINSTALL(condition)                                                         \
  "EXISTS(SELECT 1 FROM install_transactions l JOIN file_transactions t ON t.id=l.transaction_id " \
  "WHERE l.install_id=installs.id AND l.action='uninstall' AND t.status='committed' AND " condition ")"

// The first matching branch wins, so the order carries meaning. If an uninstall trashed 3 items
// and 1 was restored, the test for uninstalled holds as well, so partially_restored must come
// first. With 0 restored only uninstalled matches; with all 3 back neither does, and the install
// ends as enabled unless a missing-files removal is recorded.
#define VLM_DERIVED_STATUS \
  "CASE WHEN " VLM_INSTALL_LINK("install", "rolled_back") " THEN 'rolled_back' "                \
  "WHEN NOT " VLM_INSTALL_LINK("install", "committed") " THEN 'planned' "                       \
  "WHEN EXISTS(SELECT 1 FROM install_replacements r JOIN file_transactions t ON t.id=r.transaction_id " \
  "WHERE r.replaced_install_id=installs.id AND t.status='committed') THEN 'superseded' "        \
  "WHEN " VLM_COMMITTED_UNINSTALL(VLM_TRASH_ITEM("NOT ") " AND " VLM_TRASH_ITEM(""))            \
  " THEN 'partially_restored' "                                                                 \
  "WHEN " VLM_COMMITTED_UNINSTALL(VLM_TRASH_ITEM("NOT ")) " THEN 'uninstalled' "                \
  "WHEN EXISTS(SELECT 1 FROM install_missing_removals m WHERE m.install_id=installs.id) "       \
  "THEN 'removed_missing' ELSE 'enabled' END"

// Each statement below works on the installs `scope` names: every install, or those whose ids
// the JSON array ?1 lists. What the refresh writes is the same either way; only how many rows it
// looks at differs.
struct Scope {
  std::string_view install;  // a condition on `installs.id`
  std::string_view mark;     // on `record.item_id`
  std::string_view marked;   // on `i.id`
  std::string_view game;     // on `games.id`
};

// The constant 1 is always true, so the same statement texts serve with no filter and no bound
// parameter.
constexpr Scope kEveryInstall{"1", "1", "1", "1"};
// Each condition reads the same ?1, so one JSON array bound once serves all four statements. The
// game condition maps the listed installs to their games, whose counts are then recomputed in
// full.
constexpr Scope kListedInstalls{"installs.id IN (SELECT value FROM json_each(?1))",
                                "record.item_id IN (SELECT value FROM json_each(?1))",
                                "i.id IN (SELECT value FROM json_each(?1))",
                                "games.id IN (SELECT game_id FROM installs WHERE id IN (SELECT value FROM json_each(?1)))"};

std::string store_statuses_sql(const Scope& scope) {
  std::string sql = "UPDATE installs SET status=";
  sql += kDerivedInstallStatusSql;
  // Installs without any transaction link are left alone: their stored status, such as disabled,
  // is the only record of it, and the derivation would turn it into planned.
  sql += "\n      WHERE EXISTS(SELECT 1 FROM install_transactions a WHERE a.install_id=installs.id) AND ";
  sql += scope.install;
  return sql;
}

std::string count_mods_sql(const Scope& scope) {
  // Counts the stored status, so it must run after store_statuses_sql. A game with two enabled,
  // one partially_restored and one superseded install gets 3 installed and 2 enabled.
  std::string sql =
      "UPDATE games SET installed_mod_count=(SELECT count(*) FROM installs WHERE game_id=games.id AND status IN "
      "('enabled','partially_restored')),\n        enabled_mod_count=(SELECT count(*) FROM installs WHERE "
      "game_id=games.id AND status='enabled') WHERE ";
  sql += scope.game;
  return sql;
}

// An archive mark goes once a hidden install of that archive is active again.
std::string prune_archive_marks_sql(const Scope& scope) {
  // Finds the archive through the install's own mark, so it must run before
  // prune_install_marks_sql deletes that mark. libraryEntryId takes precedence over the artifact
  // id; with neither present the comparison is NULL and the archive mark stays.
  std::string sql =
      "DELETE FROM removed_mod_items AS archive WHERE archive.kind='archive' AND EXISTS (\n"
      "        SELECT 1 FROM removed_mod_items record JOIN installs i ON i.id=record.item_id AND "
      "i.game_id=record.game_id\n"
      "        WHERE record.kind='install' AND record.game_id=archive.game_id AND i.status IN "
      "('enabled','installed','partially_restored')\n"
      "        AND (COALESCE(json_extract(i.metadata_json,'$.libraryEntryId'),"
      "json_extract(i.metadata_json,'$.downloadOrigin.artifactId')))=archive.item_id AND ";
  sql += scope.marked;
  sql += ")";
  return sql;
}

std::string prune_install_marks_sql(const Scope& scope) {
  std::string sql =
      "DELETE FROM removed_mod_items AS record WHERE kind='install' AND EXISTS (\n"
      "        SELECT 1 FROM installs i WHERE i.id=record.item_id AND i.game_id=record.game_id AND i.status IN "
      "('enabled','installed','partially_restored')) AND ";
  sql += scope.mark;
  return sql;
}

// Stops at the first failure and opens no transaction itself, so the caller needs one if the
// statements already run are to be undone.
Status refresh_in_scope(db::Connection& conn, const Scope& scope, const db::Params& params) {
  for (const auto& sql :
       {store_statuses_sql(scope), count_mods_sql(scope), prune_archive_marks_sql(scope), prune_install_marks_sql(scope)}) {
    if (auto done = conn.execute(sql, params); !done) return fail(std::move(done.error()));
  }
  return {};
}

// The installs whose derived status a status change of the transaction can move: those it
// installs, uninstalls or replaces, and (for a restore from the trash) those whose trashed files
// it brings back.
constexpr std::string_view kTouchedInstalls =
    "SELECT json_group_array(id) FROM (SELECT install_id AS id FROM install_transactions WHERE transaction_id=?1\n"
    "      UNION SELECT replaced_install_id FROM install_replacements WHERE transaction_id=?1\n"
    "      UNION SELECT replacement_install_id FROM install_replacements WHERE transaction_id=?1";
// Goes from the restored item to the transaction that trashed it, and from there to the
// uninstalled install.
constexpr std::string_view kRestoredInstalls =
    "\n      UNION SELECT l.install_id FROM trash_restore_links k JOIN trash_items ti ON ti.id=k.item_id\n"
    "        JOIN install_transactions l ON l.transaction_id=ti.transaction_id AND l.action='uninstall'\n"
    "        WHERE k.transaction_id=?1";

}  // namespace

const std::string_view kDerivedInstallStatusSql = VLM_DERIVED_STATUS;

const std::string_view install_status_sql =
    "(CASE WHEN EXISTS(SELECT 1 FROM install_transactions a WHERE a.install_id=installs.id) THEN (" VLM_DERIVED_STATUS
    ") ELSE status END)";

Status refresh_install_statuses(db::Connection& conn) { return refresh_in_scope(conn, kEveryInstall, {}); }

Status refresh_installs(db::Connection& conn, const std::vector<std::string>& install_ids) {
  if (install_ids.empty()) return {};
  return refresh_in_scope(conn, kListedInstalls, {nlohmann::json(install_ids).dump()});
}

// Pass may_restore as true for a transaction that restores from the trash; otherwise the installs
// it brings back are not found and keep their old status. UNION drops duplicates, so an install
// that is both linked and part of a replacement is listed once.
Status refresh_transaction_installs(db::Connection& conn, std::string_view transaction_id, bool may_restore) {
  std::string sql(kTouchedInstalls);
  if (may_restore) sql += kRestoredInstalls;
  // Closes the subquery that kTouchedInstalls leaves open for the optional part.
  sql += ")";
  auto touched = conn.query_scalar<std::string>(sql, {transaction_id});
  if (!touched) return fail(std::move(touched.error()));
  // The aggregate returns a row even when nothing was touched, so an empty result shows as this
  // text.
  if (*touched == "[]") return {};
  return refresh_in_scope(conn, kListedInstalls, {std::move(*touched)});
}

Status refresh_derived_install_status(const db::ManagerDb& db) {
  // One transaction covers all four statements, so counts and marks are committed together with
  // the statuses they were computed from.
  return db.transaction([](db::Connection& conn) { return refresh_install_statuses(conn); });
}

}  // namespace vlm::installs
