/*
 * Loads game records from the games table. Each query puts kGameColumns before its own FROM clause
 * and hands its rows to read_game_row, which reads by position, so the column list and the indexes
 * there must change together. Functions that take a ManagerDb lock it themselves; those that take
 * a Connection leave locking to the caller.
 */
#include "games/registry/game_record.hpp"

#include <nlohmann/json.hpp>

#include "core/json/record.hpp"

namespace vlm::games {

namespace {

constexpr int kMetadataColumn = 13;

// The type of the target field selects the conversion. On failure the field keeps its value.
template <typename T>
Status take(const db::Row& row, int column, T& out) {
  auto value = row.get<T>(column);
  if (!value) return fail(std::move(value.error()));
  out = std::move(*value);
  return {};
}

}  // namespace

bool is_no_rows(const AppError& error) { return error.kind() == ErrorKind::Db && error.text() == db::kNoRowsText; }

Result<GameRecord> read_game_row(const db::Row& row) {
  GameRecord game;
  std::string metadata;
  if (auto ok = take(row, kMetadataColumn, metadata); !ok) return fail(ok.error());
  // The false argument turns a parse exception into a discarded value, so bad metadata becomes an
  // ordinary error.
  auto parsed = nlohmann::json::parse(metadata, nullptr, false);
  if (parsed.is_discarded()) {
    return fail(AppError::db("Conversion error from type Text at index: 13, metadata_json is not valid JSON"));
  }
  // Dumping again makes the text compact with sorted keys, so it may differ from the stored bytes
  // but can be parsed again.
  game.metadata.text = parsed.dump();
  Status ok = take(row, 0, game.id);
  // After the first failure the remaining reads are skipped and that error is kept.
  if (ok) ok = take(row, 1, game.name);
  if (ok) ok = take(row, 2, game.slug);
  if (ok) ok = take(row, 3, game.root_path);
  if (ok) ok = take(row, 4, game.platform);
  if (ok) ok = take(row, 5, game.adapter_slug);
  if (ok) ok = take(row, 6, game.adapter_version);
  if (ok) ok = take(row, 7, game.confidence);
  if (ok) ok = take(row, 8, game.cover_path);
  if (ok) ok = take(row, 9, game.steam_app_id);
  if (ok) ok = take(row, 10, game.last_scanned_at);
  if (ok) ok = take(row, 11, game.installed_mod_count);
  if (ok) ok = take(row, 12, game.enabled_mod_count);
  if (ok) ok = take(row, 14, game.created_at);
  if (ok) ok = take(row, 15, game.updated_at);
  if (!ok) return fail(ok.error());
  return game;
}

Result<GameRecord> query_game_row(db::Connection& conn, std::string_view rest, std::string_view parameter) {
  std::string sql(kGameColumns);
  sql += rest;
  return conn.query_one(sql, {parameter}, read_game_row);
}

// An unknown root is an empty optional here, not an error.
Result<std::optional<GameRecord>> find_game_by_root(db::Connection& conn, std::string_view root) {
  std::string sql(kGameColumns);
  sql += " FROM games WHERE root_path=?1";
  return conn.query_optional(sql, {root}, read_game_row);
}

Result<GameRecord> load_registered_game(db::Connection& conn, std::string_view id) {
  auto game = query_game_row(conn, " FROM games WHERE id=?1", id);
  // Only a missing row becomes "not found"; other database errors pass through unchanged.
  if (!game && is_no_rows(game.error()))
    return fail(AppError::not_found(std::string(kGameNotFoundPrefix) + std::string(id)));
  return game;
}

Result<GameRecord> load_registered_game_locked(const db::ManagerDb& db, std::string_view id) {
  auto locked = db.lock();
  return load_registered_game(locked.conn(), id);
}

Result<std::vector<GameRecord>> list_games_sorted(const db::ManagerDb& db) {
  std::string sql(kGameColumns);
  // The id orders games whose names differ only in ASCII case or not at all, so the list order is
  // repeatable.
  sql += " FROM games ORDER BY name COLLATE NOCASE,id";
  auto locked = db.lock();
  return locked->query_all(sql, {}, read_game_row);
}

std::string game_record_json(const GameRecord& game) { return json::write(game); }

std::string game_records_json(const std::vector<GameRecord>& games) { return json::write(games); }

}  // namespace vlm::games
