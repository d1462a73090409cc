#include "mods/installs/install_status.hpp"

#include <string>

namespace vlm::installs {

namespace {

#define VLM_INSTALL_LINK(action, status)                                                           \
  "EXISTS(SELECT 1 FROM install_transactions l JOIN file_transactions t ON t.id=l.transaction_id " \
  "WHERE l.install_id=installs.id AND l.action='" action "' AND t.status='" status "')"

// A trash item of the uninstall transaction `t` that a committed restore brought back, or not.
#define VLM_TRASH_ITEM(negation)                                                                    \
  "EXISTS(SELECT 1 FROM trash_items ti WHERE ti.transaction_id=t.id AND " negation                  \
  "EXISTS(SELECT 1 FROM trash_restore_links k JOIN file_transactions rt ON rt.id=k.transaction_id " \
  "WHERE k.item_id=ti.id AND rt.status='committed'))"

#define VLM_COMMITTED_UNINSTALL(condition)                                                         \
  "EXISTS(SELECT 1 FROM install_transactions l JOIN file_transactions t ON t.id=l.transaction_id " \
  "WHERE l.install_id=installs.id AND l.action='uninstall' AND t.status='committed' AND " condition ")"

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

constexpr std::string_view kRefreshCounts =
    "UPDATE games SET installed_mod_count=(SELECT count(*) FROM installs WHERE game_id=games.id AND status IN "
    "('enabled','partially_restored')),\n        enabled_mod_count=(SELECT count(*) FROM installs WHERE "
    "game_id=games.id AND status='enabled');";

// An archive mark goes once a hidden install of that archive is active again.
constexpr std::string_view kPruneArchiveMarks =
    "DELETE FROM removed_mod_items AS archive WHERE archive.kind='archive' AND EXISTS (\n"
    "        SELECT 1 FROM removed_mod_items record JOIN installs i ON i.id=record.item_id AND "
    "i.game_id=record.game_id\n"
    "        WHERE record.kind='install' AND record.game_id=archive.game_id AND i.status IN "
    "('enabled','installed','partially_restored')\n"
    "        AND (COALESCE(json_extract(i.metadata_json,'$.libraryEntryId'),"
    "json_extract(i.metadata_json,'$.downloadOrigin.artifactId')))=archive.item_id)";

constexpr std::string_view kPruneInstallMarks =
    "DELETE FROM removed_mod_items AS record WHERE kind='install' AND EXISTS (\n"
    "        SELECT 1 FROM installs i WHERE i.id=record.item_id AND i.game_id=record.game_id AND i.status IN "
    "('enabled','installed','partially_restored'))";

}  // namespace

const std::string_view kDerivedInstallStatusSql = VLM_DERIVED_STATUS;

const std::string_view install_status_sql =
    "(CASE WHEN EXISTS(SELECT 1 FROM install_transactions a WHERE a.install_id=installs.id) THEN (" VLM_DERIVED_STATUS
    ") ELSE status END)";

Status refresh_install_statuses(db::Connection& conn) {
  std::string statuses = "UPDATE installs SET status=";
  statuses += kDerivedInstallStatusSql;
  statuses += "\n      WHERE EXISTS(SELECT 1 FROM install_transactions a WHERE a.install_id=installs.id);";
  if (auto done = conn.execute(statuses); !done) return fail(std::move(done.error()));
  if (auto done = conn.execute(kRefreshCounts); !done) return fail(std::move(done.error()));
  if (auto done = conn.execute(kPruneArchiveMarks); !done) return fail(std::move(done.error()));
  if (auto done = conn.execute(kPruneInstallMarks); !done) return fail(std::move(done.error()));
  return {};
}

Status refresh_derived_install_status(const db::ManagerDb& db) {
  return db.transaction([](db::Connection& conn) { return refresh_install_statuses(conn); });
}

}  // namespace vlm::installs
