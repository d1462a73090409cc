/*
 * Builds a game's visible install list, writes it as JSON, and decides whether one install may
 * leave it. Listing takes the install records and drops those whose ids stand in
 * removed_mod_items. The removal check reads the derived status: finished installs pass at once,
 * enabled ones go on to an inspection of their files, and the rest are refused.
 */
#include "mods/management/install_list.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <set>

#include "core/json/record.hpp"

#include "games/registry/game_record.hpp"
#include "mods/installs/install_records.hpp"
#include "mods/installs/install_status.hpp"
#include "mods/mod_installs/inspection.hpp"

namespace vlm::mod_management {
namespace {

// An install as the desktop lists it: InstallSummary's keys in its order, "fileCount" in the place
// of "files".
struct ListedInstall {
  std::vector<std::string> tag_ids;
  std::string id;
  std::string game_id;
  std::string name;
  std::optional<std::string> version;
  std::string source;
  std::optional<records::DownloadOrigin> download_origin;
  std::string status;
  std::string install_root;
  // Only the length of the record's files list: three recorded files give 3.
  std::uint64_t file_count = 0;
  json::RawJson metadata;
  std::string installed_at;
};

}  // namespace
}  // namespace vlm::mod_management

template <>
struct vlm::json::Record<vlm::mod_management::ListedInstall> {
  using T = vlm::mod_management::ListedInstall;
  static constexpr std::string_view name = "ListedInstall";
  static constexpr auto fields = std::tuple{field("tagIds", &T::tag_ids),
                                            field("id", &T::id),
                                            field("gameId", &T::game_id),
                                            field("name", &T::name),
                                            field("version", &T::version),
                                            field("source", &T::source),
                                            field("downloadOrigin", &T::download_origin),
                                            field("status", &T::status),
                                            field("installRoot", &T::install_root),
                                            field("fileCount", &T::file_count),
                                            field("metadata", &T::metadata),
                                            field("installedAt", &T::installed_at)};
};

namespace vlm::mod_management {
namespace {

bool is_removal_status(std::string_view status) {
  return status == "purged" || status == "uninstalled" || status == "rolled_back" || status == "removed_missing";
}

}  // namespace

Result<std::vector<records::InstallSummary>> list_installs(const db::ManagerDb& db, std::string_view game_id) {
  // An unregistered game fails here with the loader's error instead of giving an empty list.
  if (auto game = games::load_registered_game_locked(db, game_id); !game) return fail(std::move(game.error()));
  auto records = installs::list_install_records(db, game_id, false);
  if (!records) return fail(std::move(records.error()));
  std::set<std::string, std::less<>> hidden;
  {
    // The guard covers this query alone and ends with the block; the filtering below works on
    // copied ids.
    auto guard = db.lock();
    auto ids = guard->query_all("SELECT item_id FROM removed_mod_items WHERE game_id=?1 AND kind='install'", {game_id},
                                [](const db::Row& row) { return row.get<std::string>(0); });
    if (!ids) return fail(std::move(ids.error()));
    hidden.insert(ids->begin(), ids->end());
  }
  // The installs that stay keep the order in which the records came.
  std::erase_if(*records, [&](const records::InstallSummary& install) { return hidden.contains(install.id); });
  return std::move(*records);
}

std::string write_install_listing(const std::vector<records::InstallSummary>& installs) {
  std::vector<ListedInstall> listed;
  listed.reserve(installs.size());
  for (const auto& install : installs) {
    // Values are matched to ListedInstall's members by position. Many are strings, so swapping two
    // would still compile and put a value under the wrong key.
    listed.push_back(ListedInstall{install.tag_ids, install.id, install.game_id, install.name, install.version,
                                   install.source, install.download_origin, install.status, install.install_root,
                                   install.files.size(), install.metadata, install.installed_at});
  }
  return json::write(listed);
}

Result<ForgettableInstall> check_forget_install(const transaction::TransactionContext& ctx, std::string_view game_id,
                                                std::string_view install_id) {
  std::optional<ForgettableInstall> found;
  {
    std::string sql = "SELECT name,";
    // The row reader below counts on this order: name is column 0, the derived status column 1.
    sql += installs::install_status_sql;
    sql += " FROM installs WHERE game_id=?1 AND id=?2";
    auto guard = ctx.db.lock();
    auto row = guard->query_optional(sql, {game_id, install_id}, [](const db::Row& r) -> Result<ForgettableInstall> {
      auto name = r.get<std::string>(0);
      if (!name) return fail(std::move(name.error()));
      auto status = r.get<std::string>(1);
      if (!status) return fail(std::move(status.error()));
      return ForgettableInstall{std::move(*name), std::move(*status)};
    });
    if (!row) return fail(std::move(row.error()));
    found = std::move(*row);
  }
  if (!found) return fail(AppError::not_found(std::string(kNoInstallRecordText)));
  if (is_removal_status(found->status)) return std::move(*found);
  // The guard is already released here, as the inspection takes the database lock for itself. A
  // status such as planned falls through to the conflict below.
  if (found->status == "enabled") {
    if (auto ok = check_missing_files_forgettable(ctx, game_id, install_id); !ok) return fail(std::move(ok.error()));
    return std::move(*found);
  }
  return fail(AppError::conflict(std::string(kFinishFirstText)));
}

Status check_missing_files_forgettable(const transaction::TransactionContext& ctx, std::string_view game_id,
                                       std::string_view install_id) {
  auto inspection = mod_installs::inspect_install(ctx, install_id);
  if (!inspection) return fail(std::move(inspection.error()));
  const auto& reconciliation = inspection->reconciliation;
  // The inspection is asked by install id alone, so the game is compared here; an install of
  // another game is refused even when its files are all missing.
  if (inspection->game_id == game_id && reconciliation.recommended_action == "forget_missing_files") return {};
  std::string text(kNotForgettableText);
  // Two reasons A and B give the prefix followed by A；B; with no reasons the prefix stands alone.
  for (std::size_t i = 0; i < reconciliation.reasons.size(); ++i) {
    if (i > 0) text += "；";
    text += reconciliation.reasons[i];
  }
  return fail(AppError::conflict(std::move(text)));
}

}  // namespace vlm::mod_management
