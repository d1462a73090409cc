/*
 * Takes a plan, an install record or an archive off a game's managed list by adding rows to
 * removed_mod_items; install and archive rows themselves are not deleted here. remove_managed_item
 * takes the file lock, inspects the files if an enabled record is to go, then runs the routine for
 * the target's kind inside one transaction. Records and archives are linked: the last record to go
 * can take its archive along, and an archive takes its finished installs.
 */
#include "mods/management/removal.hpp"

#include <string>
#include <vector>

#include "core/util/time.hpp"
#include "games/registry/game_record.hpp"
#include "mods/installs/install_status.hpp"
#include "mods/management/install_list.hpp"
#include "mods/library/entry.hpp"
#include "storage/location/file_transaction_lock.hpp"

namespace vlm::mod_management {

namespace {

constexpr std::string_view kPlanUncheckableText = "无法核对该安装计划，请刷新列表";
constexpr std::string_view kPlanAwaitingApprovalText = "此计划仍在会话中等待审批，请先在对应会话拒绝，再删除记录";
constexpr std::string_view kPlanRanText = "该计划已有执行记录，无法作为待审批项删除";
constexpr std::string_view kPlanChangedText = "安装计划状态已变化，请刷新列表";
constexpr std::string_view kPlanCancelledText = "用户取消未执行的安装计划";
constexpr std::string_view kStatusChangedText = "安装状态与批准时不符，请重新核对";
constexpr std::string_view kNoArchiveText = "此游戏没有该归档";
constexpr std::string_view kArchiveActiveText = "此归档仍有关联安装或待处理计划，请先卸载或取消计划";

// The archive an install comes from, read only from valid metadata.
constexpr std::string_view kArchiveIdSql =
    "(CASE WHEN json_valid(metadata_json) THEN COALESCE(json_extract(metadata_json,'$.libraryEntryId'),"
    "json_extract(metadata_json,'$.downloadOrigin.artifactId')) END)";

// is_active builds on this too: a status not named here counts as unfinished, which blocks the
// removal of a record and can hold its archive.
bool is_finished(std::string_view status) {
  return status == "purged" || status == "removed_missing" || status == "uninstalled" || status == "rolled_back";
}

struct ArchiveInstall {
  std::string id;
  std::string status;
  bool hidden = false;
};

// OR IGNORE lets an already hidden item be hidden again without an error, so callers need not look
// first. A plan is hidden under the kind 'install'.
Status hide(db::Connection& conn, std::string_view game_id, std::string_view kind, std::string_view item_id) {
  auto done = conn.execute("INSERT OR IGNORE INTO removed_mod_items(game_id,kind,item_id) VALUES (?1,?2,?3)",
                           {game_id, kind, item_id});
  if (!done) return fail(std::move(done.error()));
  return {};
}

// An entry tied to a game id is seen by that game alone; the name key counts only while the entry
// has no game id.
Result<bool> archive_seen_by_game(db::Connection& conn, std::string_view entry_id, std::string_view game_id,
                                  std::string_view name_key) {
  return conn.query_scalar<bool>(
      "SELECT EXISTS(SELECT 1 FROM mod_library_entries WHERE id=?1 AND state='ready' AND (game_id=?2 OR (game_id IS "
      "NULL AND game_name_key=?3)))",
      {entry_id, game_id, name_key});
}

// Matches the archive id in the metadata: libraryEntryId first, the download's artifactId when
// that is null. Invalid JSON gives NULL, which equals no entry id, so such an install is left out.
// Hidden installs are returned too, marked as hidden.
Result<std::vector<ArchiveInstall>> installs_of_archive(db::Connection& conn, std::string_view game_id,
                                                        std::string_view entry_id) {
  std::string sql = "SELECT id,";
  sql += installs::install_status_sql;
  sql +=
      ",EXISTS(SELECT 1 FROM removed_mod_items h WHERE h.game_id=?1 AND h.kind='install' AND h.item_id=installs.id) "
      "FROM installs WHERE game_id=?1 AND ";
  sql += kArchiveIdSql;
  sql += "=?2";
  return conn.query_all(sql, {game_id, entry_id}, [](const db::Row& row) -> Result<ArchiveInstall> {
    auto id = row.get<std::string>(0);
    if (!id) return fail(std::move(id.error()));
    auto status = row.get<std::string>(1);
    if (!status) return fail(std::move(status.error()));
    auto hidden = row.get<bool>(2);
    if (!hidden) return fail(std::move(hidden.error()));
    return ArchiveInstall{std::move(*id), std::move(*status), *hidden};
  });
}

// Hiding releases the archive only for a plan: planned and hidden gives false, planned and visible
// true, enabled and hidden true.
bool is_active(const ArchiveInstall& install) {
  if (is_finished(install.status)) return false;
  return !(install.status == "planned" && install.hidden);
}

Status remove_plan(db::Connection& conn, std::string_view game_id, std::string_view install_id) {
  struct PlanRow {
    std::string id;
    std::string status;
  };
  auto rows = conn.query_all(
      "SELECT t.id,t.status FROM install_transactions a JOIN file_transactions t ON t.id=a.transaction_id JOIN "
      "installs i ON i.id=a.install_id WHERE a.action='install' AND i.id=?2 AND i.game_id=?1 AND (t.game_id IS NULL OR "
      "t.game_id=?1)",
      {game_id, install_id}, [](const db::Row& row) -> Result<PlanRow> {
        auto id = row.get<std::string>(0);
        if (!id) return fail(std::move(id.error()));
        auto status = row.get<std::string>(1);
        if (!status) return fail(std::move(status.error()));
        return PlanRow{std::move(*id), std::move(*status)};
      });
  if (!rows) return fail(std::move(rows.error()));
  // Exactly one install transaction must belong to the plan; with none or two there is no single
  // status to judge by.
  if (rows->size() != 1) return fail(AppError::conflict(std::string(kPlanUncheckableText)));
  const auto& plan = rows->front();
  if (plan.status == "failed") return hide(conn, game_id, "install", install_id);
  if (plan.status != "planned") return fail(AppError::conflict(std::string(kPlanChangedText)));
  // The plan id may stand at the top of an approval's payload or under its plan key. Cancelling
  // now would leave a pending approval for a failed plan.
  auto awaiting = conn.query_scalar<bool>(
      "SELECT EXISTS(SELECT 1 FROM approvals WHERE status='pending' AND json_valid(payload_json) AND "
      "(json_extract(payload_json,'$.id')=?1 OR json_extract(payload_json,'$.plan.id')=?1))",
      {plan.id});
  if (!awaiting) return fail(std::move(awaiting.error()));
  if (*awaiting) return fail(AppError::conflict(std::string(kPlanAwaitingApprovalText)));
  // The update repeats the planned check and demands an empty journal array, no journal rows and
  // no entry rows, so a plan that has begun to run matches nothing. Zero changed rows then become
  // the conflict below.
  auto cancelled = conn.execute(
      "UPDATE file_transactions SET status='failed',finished_at=?2,error=?3 WHERE id=?1 AND status='planned' AND "
      "json_valid(journal_json) AND json_type(journal_json)='array' AND json_array_length(journal_json)=0 AND NOT "
      "EXISTS(SELECT 1 FROM file_transaction_journal WHERE transaction_id=?1) AND NOT EXISTS(SELECT 1 FROM "
      "file_transaction_entries WHERE transaction_id=?1)",
      {plan.id, util::now_timestamp(), kPlanCancelledText});
  if (!cancelled) return fail(std::move(cancelled.error()));
  if (*cancelled != 1) return fail(AppError::conflict(std::string(kPlanRanText)));
  return hide(conn, game_id, "install", install_id);
}

Status remove_record(db::Connection& conn, const games::GameRecord& game, std::string_view install_id,
                     const std::optional<std::string>& expected_status) {
  std::string sql = "SELECT ";
  sql += installs::install_status_sql;
  sql += ",";
  sql += kArchiveIdSql;
  sql += " FROM installs WHERE game_id=?1 AND id=?2";
  struct RecordRow {
    std::string status;
    std::optional<std::string> archive_id;
  };
  auto row = conn.query_optional(sql, {game.id, install_id}, [](const db::Row& r) -> Result<RecordRow> {
    auto status = r.get<std::string>(0);
    if (!status) return fail(std::move(status.error()));
    auto archive = r.get<std::optional<std::string>>(1);
    if (!archive) return fail(std::move(archive.error()));
    return RecordRow{std::move(*status), std::move(*archive)};
  });
  if (!row) return fail(std::move(row.error()));
  if (!*row) return fail(AppError::not_found(std::string(kNoInstallRecordText)));
  const auto& record = **row;
  // With an expected status, the one read now must equal it; without one, only a finished install
  // gets through.
  if (expected_status && *expected_status != record.status) {
    return fail(AppError::conflict(std::string(kStatusChangedText)));
  }
  if (expected_status && *expected_status == "enabled") {
    // The agent's road after every recorded file went missing: the record leaves by status.
    auto missing = conn.execute("INSERT INTO install_missing_removals(install_id,removed_at) VALUES (?1,?2)",
                                {install_id, util::now_timestamp()});
    if (!missing) return fail(std::move(missing.error()));
    // Must come before the archive check below, which reads the status again: an install still
    // read as enabled would keep its archive on the list.
    if (auto ok = installs::refresh_installs(conn, {std::string(install_id)}); !ok) return ok;
  } else if (!is_finished(record.status)) {
    return fail(AppError::conflict(std::string(kFinishFirstText)));
  }
  if (auto hidden = hide(conn, game.id, "install", install_id); !hidden) return hidden;
  if (!record.archive_id) return {};
  auto seen = archive_seen_by_game(conn, *record.archive_id, game.id, mod_library::game_name_key(game.name));
  if (!seen) return fail(std::move(seen.error()));
  if (!*seen) return {};
  // The install just removed is in this list too, so the query must follow the hide above to see
  // it as hidden.
  auto others = installs_of_archive(conn, game.id, *record.archive_id);
  if (!others) return fail(std::move(others.error()));
  for (const auto& install : *others) {
    // One active or still visible install keeps the archive. With two purged installs, removing
    // the first leaves the archive because the second is visible; removing the second hides it.
    if (is_active(install) || !install.hidden) return {};
  }
  return hide(conn, game.id, "archive", *record.archive_id);
}

Status remove_archive(db::Connection& conn, const games::GameRecord& game, std::string_view entry_id) {
  auto seen = archive_seen_by_game(conn, entry_id, game.id, mod_library::game_name_key(game.name));
  if (!seen) return fail(std::move(seen.error()));
  if (!*seen) return fail(AppError::not_found(std::string(kNoArchiveText)));
  auto installs = installs_of_archive(conn, game.id, entry_id);
  if (!installs) return fail(std::move(installs.error()));
  // A pass of its own, so that no install is hidden before all of them are known to be inactive.
  for (const auto& install : *installs) {
    if (is_active(install)) return fail(AppError::conflict(std::string(kArchiveActiveText)));
  }
  for (const auto& install : *installs) {
    if (auto hidden = hide(conn, game.id, "install", install.id); !hidden) return hidden;
  }
  return hide(conn, game.id, "archive", entry_id);
}

}  // namespace

Status remove_managed_item(const transaction::TransactionContext& ctx, std::string_view game_id, const Target& target,
                           const std::optional<std::string>& expected_status) {
  // Held until the return, so no other holder of this lock can work between the inspection and the
  // transaction.
  auto files = storage_location::lock_global_state();
  // An enabled install leaves only when its inspection says every file is gone and nothing
  // could bring one back.
  if (target.kind == TargetKind::Record && expected_status == "enabled") {
    // Runs ahead of the transaction because the inspection takes the database lock for itself;
    // remove_record compares the status once more afterwards.
    if (auto ok = check_missing_files_forgettable(ctx, game_id, target.id); !ok) return ok;
  }
  // Immediate mode takes the write lock at the start, so no other writer comes between the checks
  // and the writes that rest on them.
  return ctx.db.transaction(
      [&](db::Connection& conn) -> Status {
        auto game = games::load_registered_game(conn, game_id);
        if (!game) return fail(std::move(game.error()));
        // Only a record is compared with expected_status; it has no effect on a plan or an
        // archive.
        switch (target.kind) {
          case TargetKind::Plan: return remove_plan(conn, game_id, target.id);
          case TargetKind::Record: return remove_record(conn, *game, target.id, expected_status);
          case TargetKind::Archive: return remove_archive(conn, *game, target.id);
        }
        return {};
      },
      db::Transaction::Mode::Immediate);
}

}  // namespace vlm::mod_management
