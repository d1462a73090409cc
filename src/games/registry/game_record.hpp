// A registered game: one row of `games`, its in-memory record and its JSON form as commands and
// tools answer it, with the read helpers that every game operation shares.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/error/app_error.hpp"
#include "core/json/describe.hpp"
#include "storage/db/connection.hpp"
#include "storage/db/manager_db.hpp"

namespace vlm::games {

// The sixteen columns of a whole row, in the table's order; readers append " FROM ...".
inline constexpr std::string_view kGameColumns =
    "SELECT id,name,slug,root_path,platform,adapter_slug,adapter_version,confidence,cover_path,steam_app_id,"
    "last_scanned_at,installed_mod_count,enabled_mod_count,metadata_json,created_at,updated_at";

inline constexpr std::string_view kGameNotFoundPrefix = "游戏: ";

struct GameRecord {
  std::string id;
  std::string name;
  std::string slug;
  std::string root_path;
  std::string platform = "unknown";
  std::optional<std::string> adapter_slug;
  std::optional<std::string> adapter_version;
  double confidence = 0;
  std::optional<std::string> cover_path;
  std::optional<std::string> steam_app_id;
  std::optional<std::string> last_scanned_at;
  std::int64_t installed_mod_count = 0;
  std::int64_t enabled_mod_count = 0;
  // The metadata document as compact JSON text; always a parsed-and-checked JSON value.
  json::RawJson metadata{"{}"};
  std::string created_at;
  std::string updated_at;

  bool operator==(const GameRecord&) const = default;
};

// Maps one row of the standard column list. The metadata is parsed first; text that is not JSON
// fails the read with a Db error naming column 13.
Result<GameRecord> read_game_row(const db::Row& row);

// Runs the standard column list followed by `rest` with ?1 bound to `parameter`; no row is the
// no-rows Db error.
Result<GameRecord> query_game_row(db::Connection& conn, std::string_view rest, std::string_view parameter);

// The registered game of a directory, if any. The caller holds the database lock.
Result<std::optional<GameRecord>> find_game_by_root(db::Connection& conn, std::string_view root);

// The game with `id`; NotFound "游戏: <id>" when there is none. The caller holds the lock.
Result<GameRecord> load_registered_game(db::Connection& conn, std::string_view id);
// The same under the database lock, held for the one query.
Result<GameRecord> load_registered_game_locked(const db::ManagerDb& db, std::string_view id);

// Every game, by name without regard to ASCII case, then by id. Takes the database lock.
Result<std::vector<GameRecord>> list_games_sorted(const db::ManagerDb& db);

// The compact JSON text of a record.
std::string game_record_json(const GameRecord& game);
std::string game_records_json(const std::vector<GameRecord>& games);

// Whether `error` is the no-rows condition of query_one.
bool is_no_rows(const AppError& error);

}  // namespace vlm::games

template <>
struct vlm::json::Record<vlm::games::GameRecord> {
  using T = vlm::games::GameRecord;
  static constexpr std::string_view name = "GameRecord";
  static constexpr auto fields = std::tuple{field("id", &T::id),
                                            field("name", &T::name),
                                            field("slug", &T::slug),
                                            field("rootPath", &T::root_path),
                                            field("platform", &T::platform),
                                            field("adapterSlug", &T::adapter_slug),
                                            field("adapterVersion", &T::adapter_version),
                                            field("confidence", &T::confidence),
                                            field("coverPath", &T::cover_path),
                                            field("steamAppId", &T::steam_app_id),
                                            field("lastScannedAt", &T::last_scanned_at),
                                            field("installedModCount", &T::installed_mod_count),
                                            field("enabledModCount", &T::enabled_mod_count),
                                            field("metadata", &T::metadata),
                                            field("createdAt", &T::created_at),
                                            field("updatedAt", &T::updated_at)};
};
