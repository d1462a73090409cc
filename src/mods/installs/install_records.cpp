/*
 * Builds one listing query and turns its rows into install summaries, for a whole game or a single
 * install. listing_sql fixes the column order, read_install_summary_row relies on it by index, and
 * the list and load functions differ in how they treat a row that fails. The status is derived
 * inside the query, so a listing does not depend on the stored status of a linked install being up
 * to date. Statements run under the database lock, and the rows are fully converted before it is
 * released.
 */
#include "mods/installs/install_records.hpp"

#include <optional>

#include <nlohmann/json.hpp>

#include "core/json/record.hpp"
#include "core/util/utf8.hpp"
#include "games/registry/game_record.hpp"
#include "mods/installs/install_status.hpp"

namespace vlm::installs {

namespace {

// A display name set in install_organizations wins over the install's own name. The head ends just
// before the status column, so that listing_sql can put the status expression in sixth place.
constexpr std::string_view kListingHead =
    "SELECT id,game_id,coalesce((SELECT display_name FROM install_organizations WHERE install_id=installs.id),name),"
    "version,source,";
// The columns here take indexes 5 to 10 in read_install_summary_row; adding or moving one means
// changing the indexes there. An install without tags yields the text [] and not NULL, so it reads
// as an empty list.
constexpr std::string_view kListingColumns =
    " AS status,install_root,files_json,metadata_json,installed_at,\n"
    // The SQLite of the platform has no ORDER BY inside an aggregate; the ordered subquery feeds
    // json_group_array the tags in ascending order all the same.
    "        (SELECT json_group_array(tag_id) FROM (SELECT tag_id FROM install_mod_tags "
    "WHERE install_id=installs.id ORDER BY tag_id))\n"
    "        FROM installs WHERE game_id=?1";
constexpr std::string_view kActiveStatuses = " IN ('enabled','installed','partially_restored')";
constexpr std::string_view kListingOrder = " ORDER BY installed_at DESC,rowid DESC";

// Checks the encoding because SQLite does not enforce valid UTF-8 in stored text. The error names
// the column, which tells the reader which part of a damaged row to look at.
Result<std::string> text_column(const db::Row& row, int index) {
  auto text = row.get<std::string>(index);
  if (!text) return fail(std::move(text.error()));
  if (!util::is_valid_utf8(*text)) {
    return fail(AppError::db("invalid UTF-8 text in column " + row.column_name(index)));
  }
  return text;
}

Result<std::optional<std::string>> optional_text_column(const db::Row& row, int index) {
  auto present = row.get<std::optional<std::string>>(index);
  if (!present) return fail(std::move(present.error()));
  // NULL is a successful read with no value. Anything else goes back through text_column, so an
  // optional column gets the same encoding check as a required one.
  if (!*present) return std::optional<std::string>();
  return text_column(row, index);
}

std::string listing_sql(bool include_active_elsewhere) {
  std::string sql(kListingHead);
  sql += install_status_sql;
  sql += kListingColumns;
  if (include_active_elsewhere) {
    // Repeats the whole expression rather than its alias, since a bare status in WHERE would mean
    // the stored column of installs. The OR only adds rows: installs of the asked game stay listed
    // whatever their status.
    sql += " OR (";
    sql += install_status_sql;
    sql += ")";
    sql += kActiveStatuses;
  }
  sql += kListingOrder;
  return sql;
}

}  // namespace

Result<records::InstallSummary> read_install_summary_row(const db::Row& row) {
  records::InstallSummary summary;
  auto id = text_column(row, 0);
  if (!id) return fail(std::move(id.error()));
  auto game_id = text_column(row, 1);
  if (!game_id) return fail(std::move(game_id.error()));
  auto name = text_column(row, 2);
  if (!name) return fail(std::move(name.error()));
  auto version = optional_text_column(row, 3);
  if (!version) return fail(std::move(version.error()));
  auto source = text_column(row, 4);
  if (!source) return fail(std::move(source.error()));
  auto status = text_column(row, 5);
  if (!status) return fail(std::move(status.error()));
  auto install_root = text_column(row, 6);
  if (!install_root) return fail(std::move(install_root.error()));
  auto files_text = text_column(row, 7);
  if (!files_text) return fail(std::move(files_text.error()));
  auto metadata_text = text_column(row, 8);
  if (!metadata_text) return fail(std::move(metadata_text.error()));
  auto installed_at = text_column(row, 9);
  if (!installed_at) return fail(std::move(installed_at.error()));
  auto tags_text = text_column(row, 10);
  if (!tags_text) return fail(std::move(tags_text.error()));

  // JSON is parsed only after all eleven columns have been read, so a bad column is reported ahead
  // of bad JSON. Among the JSON texts the order is metadata, tags, files, and the first failure is
  // the one returned.
  auto metadata = json::read_record<nlohmann::json>(*metadata_text);
  if (!metadata) return fail(std::move(metadata.error()));
  auto tag_ids = json::read_record<std::vector<std::string>>(*tags_text);
  if (!tag_ids) return fail(std::move(tag_ids.error()));
  auto files = records::read_installed_files(*files_text);
  if (!files) return fail(std::move(files.error()));

  summary.tag_ids = std::move(*tag_ids);
  summary.id = std::move(*id);
  summary.game_id = std::move(*game_id);
  summary.name = std::move(*name);
  summary.version = std::move(*version);
  summary.source = std::move(*source);
  summary.download_origin = records::metadata_download_origin(*metadata);
  summary.status = std::move(*status);
  summary.install_root = std::move(*install_root);
  summary.files = std::move(*files);
  // Written from the parsed value, so the summary carries re-serialized JSON and not necessarily
  // the stored bytes. That is why metadata is not moved from when the download origin is taken.
  summary.metadata = json::RawJson{json::write(*metadata)};
  summary.installed_at = std::move(*installed_at);
  return summary;
}

Result<std::vector<InstallRow>> list_install_rows(const db::ManagerDb& db, std::string_view game_id,
                                                  bool include_active_elsewhere) {
  auto guard = db.lock();
  auto statement = guard->prepare(listing_sql(include_active_elsewhere));
  if (!statement) return fail(std::move(statement.error()));
  std::vector<InstallRow> rows;
  auto ran = statement->for_each({game_id}, [&rows](const db::Row& row) -> Status {
    // The id is read on its own, because a failed summary carries none and the caller still needs
    // to know which install is damaged. An id that is NULL or does not read becomes an empty
    // string.
    auto id = row.get<std::optional<std::string>>(0);
    std::string key = id && *id ? std::move(**id) : std::string();
    // The row's error is stored and not returned, since a failing callback would end the scan and
    // lose the rows after it.
    rows.push_back(InstallRow{std::move(key), read_install_summary_row(row)});
    return {};
  });
  if (!ran) return fail(std::move(ran.error()));
  return rows;
}

Result<std::vector<records::InstallSummary>> list_install_records(const db::ManagerDb& db, std::string_view game_id,
                                                                  bool include_active_elsewhere) {
  auto rows = list_install_rows(db, game_id, include_active_elsewhere);
  if (!rows) return fail(std::move(rows.error()));
  std::vector<records::InstallSummary> summaries;
  summaries.reserve(rows->size());
  // A row that does not read ends the listing: the checks that work from the list must never
  // pass over an install whose files they cannot see.
  for (auto& row : *rows) {
    if (!row.summary) return fail(std::move(row.summary.error()));
    summaries.push_back(std::move(*row.summary));
  }
  return summaries;
}

Result<records::InstallSummary> load_install_record(const db::ManagerDb& db, std::string_view install_id) {
  std::optional<std::string> game_id;
  {
    // The guard ends with this block, so the game lookup below runs without this function holding
    // the lock.
    auto guard = db.lock();
    auto found = guard->query_optional("SELECT game_id FROM installs WHERE id=?1", {install_id},
                                       [](const db::Row& row) { return row.get<std::string>(0); });
    if (!found) return fail(std::move(found.error()));
    game_id = std::move(*found);
  }
  if (!game_id) return fail(AppError::not_found(std::string(install_id)));
  if (auto game = games::load_registered_game_locked(db, *game_id); !game) return fail(std::move(game.error()));
  // The one row, read as the listing reads it: what it costs does not grow with the game's other
  // installs.
  std::string sql = listing_sql(false);
  // Works only on the form without other games' installs. AND binds tighter than OR, so in the
  // wider form the id test would restrict only the OR branch and all installs of the game would
  // come back. The condition has to go before ORDER BY, and the search cannot miss because
  // listing_sql appends that same text.
  sql.insert(sql.find(kListingOrder), " AND id=?2");
  // Two layers: an empty optional means no row matched, while a Result holding an error means the
  // row exists but does not read. The lock was released since the first lookup, so the install may
  // have gone and NotFound is checked a second time.
  std::optional<Result<records::InstallSummary>> found;
  {
    auto guard = db.lock();
    auto statement = guard->prepare(sql);
    if (!statement) return fail(std::move(statement.error()));
    auto ran = statement->for_each({*game_id, install_id}, [&found](const db::Row& row) -> Status {
      found = read_install_summary_row(row);
      return {};
    });
    if (!ran) return fail(std::move(ran.error()));
  }
  if (!found) return fail(AppError::not_found(std::string(install_id)));
  return std::move(*found);
}

}  // namespace vlm::installs
