/*
 * Looks up one install through an SQL text joined from a head, a status expression and a tail, and
 * turns a hit into a conflict that names it. One bound id is compared with both metadata fields,
 * so a match in either is enough.
 */
#include "mods/installs/active_install.hpp"

#include "mods/installs/install_status.hpp"

namespace vlm::installs {

namespace {

constexpr std::string_view kActiveQueryHead =
    "SELECT id FROM installs WHERE game_id=?1 AND (json_extract(metadata_json,'$.libraryEntryId')=?2 OR "
    "json_extract(metadata_json,'$.downloadOrigin.artifactId')=?2) AND ";
// There is no ordering, so which of several matching installs is returned is not fixed.
constexpr std::string_view kActiveQueryTail = " IN ('enabled','partially_restored') LIMIT 1";
constexpr std::string_view kActiveInstallHead = "该模组库归档已有活动安装记录（";
constexpr std::string_view kActiveInstallTail = "）。请用 inspect_install 检查现有文件和归属，再按检查结果处理。";

}  // namespace

Result<std::optional<std::string>> find_active_library_install(const db::ManagerDb& db, std::string_view game_id,
                                                               std::string_view library_entry_id) {
  std::string sql(kActiveQueryHead);
  sql += install_status_sql;
  sql += kActiveQueryTail;
  auto guard = db.lock();
  return guard->query_optional(sql, {game_id, library_entry_id}, [](const db::Row& row) { return row.get<std::string>(0); });
}

Status require_no_active_library_install(const db::ManagerDb& db, std::string_view game_id,
                                         std::string_view library_entry_id) {
  auto found = find_active_library_install(db, game_id, library_entry_id);
  if (!found) return fail(std::move(found.error()));
  // Three outcomes are kept apart: a failed query, no row (success) and a row, whose id goes into
  // the text.
  if (!*found) return {};
  std::string text(kActiveInstallHead);
  text += **found;
  text += kActiveInstallTail;
  return fail(AppError::conflict(std::move(text)));
}

}  // namespace vlm::installs
