/*
 * Decides whether a game may use a library entry and binds an unbound entry to a game. A bound
 * entry is judged by its game id, an unbound one by the key made from the game's name; in both
 * cases an entry hidden from the game's list is refused. Binding checks under the lock, verifies
 * the archive without it, then checks again inside the transaction that writes the game id.
 */
#include "mods/library/belonging.hpp"

#include "games/registry/game_record.hpp"

namespace vlm::mod_library {

Status ensure_archive_listed(db::Connection& conn, std::string_view game_id, std::string_view entry_id) {
  auto hidden = conn.query_scalar<bool>(
      "SELECT EXISTS(SELECT 1 FROM removed_mod_items WHERE game_id=?1 AND kind='archive' AND item_id=?2)",
      {game_id, entry_id});
  if (!hidden) return fail(std::move(hidden.error()));
  if (*hidden) return fail(AppError::not_found(std::string(kArchiveRemovedText)));
  return {};
}

// One lock covers both queries, so the name key belongs to the same state of the database as the
// entries listed.
Result<std::vector<LibraryEntry>> list_library_entries_for_game(const db::ManagerDb& db, std::string_view game_id) {
  auto conn = db.lock();
  auto game = games::load_registered_game(conn.conn(), game_id);
  if (!game) return fail(std::move(game.error()));
  return query_library_entries_for_game(conn.conn(), game_id, game_name_key(game->name));
}

Status check_entry_belongs_to_game(db::Connection& conn, std::string_view game_id, const LibraryEntry& entry) {
  auto game = games::load_registered_game(conn, game_id);
  if (!game) return fail(std::move(game.error()));
  // Comes before the binding test, so even an entry bound to this game is refused once its list
  // hides it.
  if (auto listed = ensure_archive_listed(conn, game_id, entry.id); !listed) return listed;
  if (entry.game_id) {
    if (*entry.game_id != game_id) return fail(AppError::denied(std::string(kOtherGameEntryText)));
    return {};
  }
  const std::string key = game_name_key(game->name);
  if (key != entry.game_name_key) return fail(AppError::denied(std::string(kNameMismatchText)));
  // A name alone cannot decide between two games with the same key, so such an entry is refused
  // for both until it is bound.
  auto others = conn.query_all("SELECT name FROM games WHERE id != ?1", {game_id},
                               [](const db::Row& row) { return row.get<std::string>(0); });
  if (!others) return fail(std::move(others.error()));
  for (const auto& name : *others) {
    if (game_name_key(name) == key) return fail(AppError::conflict(std::string(kSameNameGamesText)));
  }
  return {};
}

// Games sharing a name key are not refused here: an explicit binding is what settles that case.
Result<LibraryEntry> bind_entry_to_game(const LibraryContext& context, std::string_view game_id, std::string_view entry_id) {
  LibraryEntry entry;
  {
    auto conn = context.db.lock();
    auto game = games::load_registered_game(conn.conn(), game_id);
    if (!game) return fail(std::move(game.error()));
    auto loaded = load_ready_library_entry(conn.conn(), entry_id);
    if (!loaded) return fail(std::move(loaded.error()));
    if (auto listed = ensure_archive_listed(conn.conn(), game_id, entry_id); !listed) return fail(std::move(listed.error()));
    if (!loaded->game_id) {
      if (loaded->game_name_key != game_name_key(game->name)) {
        return fail(AppError::denied(std::string(kNameMismatchText)));
      }
    } else if (*loaded->game_id != game_id) {
      return fail(AppError::denied(std::string(kBoundElsewhereText)));
    }
    entry = std::move(*loaded);
  }
  if (auto opened = open_library_archive(context, entry, true); !opened) return fail(std::move(opened.error()));
  // An entry that was already bound still had its archive verified above; only the write is
  // skipped.
  if (entry.game_id) return entry;

  auto bound = context.db.transaction(
      [&](db::Connection& conn) -> Status {
        // The game is loaded again because it may have been renamed or removed while the archive
        // was being hashed.
        auto game = games::load_registered_game(conn, game_id);
        if (!game) return fail(std::move(game.error()));
        const std::string key = game_name_key(game->name);
        if (key != entry.game_name_key) return fail(AppError::conflict(std::string(kBindingChangedText)));
        // The conditions repeat the earlier checks at the moment of writing. A binding to this
        // same game made in the meantime still matches; one to another game, or an entry no longer
        // ready, changes 0 rows and ends as a conflict.
        auto changed = conn.execute(
            "UPDATE mod_library_entries SET game_id=?2 WHERE id=?1 AND state='ready' AND game_name_key=?3 AND "
            "(game_id IS NULL OR game_id=?2)",
            {entry_id, game_id, key});
        if (!changed) return fail(std::move(changed.error()));
        if (*changed != 1) return fail(AppError::conflict(std::string(kBindingChangedText)));
        return {};
      },
      db::Transaction::Mode::Immediate);
  if (!bound) return fail(std::move(bound.error()));
  // Brings the copy loaded before the update in line with the stored row.
  entry.game_id = std::string(game_id);
  return entry;
}

}  // namespace vlm::mod_library
