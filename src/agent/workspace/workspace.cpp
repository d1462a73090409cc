/*
 * Loads and changes the game selection on a conversation's row, which is stored in two columns: a
 * JSON list and game_id. Loading hands both to effective_workspace, and a change writes both in
 * one statement so that they cannot drift apart.
 */
#include "agent/workspace/workspace.hpp"

#include "agent/store/conversations.hpp"
#include "core/util/time.hpp"

namespace vlm::agent {

Result<conversation_workspace::GameIds> load_conversation_workspace(const db::ManagerDb& db,
                                                                    std::string_view conversation_id) {
  using Columns = std::pair<std::optional<std::string>, std::optional<std::string>>;
  // Held until the function returns, so the row is read and evaluated under the lock.
  auto guard = db.lock();
  auto row = guard->query_optional("SELECT game_id,workspace_game_ids_json FROM conversations WHERE id=?1",
                                   {std::string(conversation_id)}, [](const db::Row& r) -> Result<Columns> {
                                     auto game = r.get<std::optional<std::string>>(0);
                                     auto list = r.get<std::optional<std::string>>(1);
                                     if (!game) return fail(game.error());
                                     if (!list) return fail(list.error());
                                     return Columns{std::move(*game), std::move(*list)};
                                   });
  if (!row) return fail(std::move(row.error()));
  // Two layers: the check above catches a failed query, this one a query that found no row.
  if (!*row) return fail(AppError::not_found(std::string(kConversationNotFound)));
  // The list goes first and game_id second, the reverse of the column order in the query.
  return conversation_workspace::effective_workspace((*row)->second, (*row)->first);
}

Result<Conversation> set_conversation_workspace_games(const db::ManagerDb& db, std::string_view conversation_id,
                                                      const conversation_workspace::GameIds& game_ids) {
  const std::string cid(conversation_id);
  // Immediate mode takes SQLite's write lock at the start, so no other connection can archive the
  // conversation or start a turn between the check and the update.
  return db.transaction(
      [&](db::Connection& conn) -> Result<Conversation> {
        using State = std::pair<bool, bool>;
        // EXISTS yields 0 when there are no running turns, so an absent row can only mean an
        // unknown conversation.
        auto state = conn.query_optional(
            "SELECT archived,EXISTS(SELECT 1 FROM agent_turns WHERE conversation_id=?1 AND status='running') FROM "
            "conversations WHERE id=?1",
            {cid}, [](const db::Row& r) -> Result<State> {
              auto archived = r.get<bool>(0);
              auto running = r.get<bool>(1);
              if (!archived) return fail(archived.error());
              if (!running) return fail(running.error());
              return State{*archived, *running};
            });
        if (!state) return fail(std::move(state.error()));
        if (!*state) return fail(AppError::not_found(std::string(kConversationNotFound)));
        if ((*state)->first) return fail(AppError::denied("请先恢复归档会话"));
        if ((*state)->second) return fail(AppError::conflict(std::string(kWorkspaceBusyText)));
        // Uses the transaction's own connection, so the ids are validated against the same state
        // that the update changes.
        auto cleaned = conversation_workspace::validate_workspace_game_ids(conn, game_ids);
        if (!cleaned) return fail(std::move(cleaned.error()));
        const auto list_text = conversation_workspace::workspace_ids_json(*cleaned);
        const auto single = conversation_workspace::single_workspace_game(*cleaned);
        // IS NOT compares NULL like a value. With <>, a game_id going from NULL to a would compare
        // as NULL and not count as a change. An equal selection matches no row, which is not an
        // error.
        auto updated = conn.execute(
            "UPDATE conversations SET workspace_game_ids_json=?2,game_id=?3,updated_at=?4 WHERE id=?1 AND "
            "(workspace_game_ids_json IS NOT ?2 OR game_id IS NOT ?3)",
            {cid, list_text, single, util::now_timestamp()});
        if (!updated) return fail(std::move(updated.error()));
        // Read on the same connection, so it sees the update before the commit.
        return load_conversation(conn, cid);
      },
      db::Transaction::Mode::Immediate);
}

}  // namespace vlm::agent
