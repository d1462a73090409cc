/*
 * Records a file plan that has already been drawn up as a planned install. The insert runs on the
 * connection it is given and opens no transaction of its own, so on a failure the caller must roll
 * back the rows already written.
 */
#include "mods/mod_installs/planned_install.hpp"

#include <nlohmann/json.hpp>

#include "core/json/record.hpp"
#include "core/util/time.hpp"
#include "core/util/uuid.hpp"
#include "files/transaction/plan.hpp"

namespace vlm::mod_installs {

std::string new_install_id() { return util::new_prefixed_id("install"); }

Status check_cancel(const std::stop_token& cancel) {
  if (cancel.stop_requested()) return fail(AppError::cancelled());
  return {};
}

nlohmann::json download_origin_value(const std::optional<records::DownloadOrigin>& origin) {
  if (!origin) return nullptr;
  return json::to_value(*origin);
}

// The file transaction goes in first because the link row and the last update both refer to it by
// plan.id.
Status insert_planned_install(db::Connection& conn, const records::FilePlan& plan, std::string_view kind,
                              const PlannedInstallRow& row) {
  if (auto ok = transaction::insert_planned_transaction(conn, plan, kind); !ok) return ok;
  const std::string now = util::now_timestamp();
  // ?9 is bound once and used twice, so installed_at equals updated_at on a new row; an absent
  // version is stored as NULL.
  auto inserted = conn.execute(
      "INSERT INTO installs (id,game_id,name,version,source,status,install_root,files_json,metadata_json,"
      "installed_at,updated_at) VALUES (?1,?2,?3,?4,?5,'planned',?6,?7,?8,?9,?9)",
      {row.id, row.game_id, row.name, row.version ? db::Value(*row.version) : db::Value(std::nullopt), row.source,
       row.install_root.native(), row.files_json, row.metadata_json, now});
  if (!inserted) return fail(std::move(inserted.error()));
  auto linked = conn.execute(
      "INSERT INTO install_transactions (install_id,transaction_id,action,created_at) VALUES (?1,?2,'install',?3)",
      {row.id, plan.id, now});
  if (!linked) return fail(std::move(linked.error()));
  // The game is written by a separate update, which needs the transaction row inserted above.
  auto game_set = conn.execute("UPDATE file_transactions SET game_id=?1 WHERE id=?2", {row.game_id, plan.id});
  if (!game_set) return fail(std::move(game_set.error()));
  return {};
}

}  // namespace vlm::mod_installs
