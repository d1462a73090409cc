#include "agent/store/conversations.hpp"

#include "agent/conversation_workspace/workspace_ids.hpp"
#include "storage/history_categories/categories.hpp"
#include "core/json/value.hpp"
#include "core/util/text_checks.hpp"
#include "core/util/time.hpp"
#include "core/util/unicode_text.hpp"
#include "core/util/uuid.hpp"
#include "storage/settings/permission_mode.hpp"
#include "storage/settings/settings_keys.hpp"
#include "storage/settings/settings_store.hpp"

namespace vlm::agent {
namespace {

constexpr std::string_view kConversationColumns =
    "id,title,game_id,task_summary,archived,pinned,message_count,created_at,updated_at,category,"
    "workspace_game_ids_json,auto_title_pending";

Status expect_changed(Result<std::int64_t> changed) {
  if (!changed) return fail(std::move(changed.error()));
  if (*changed == 0) return fail(AppError::not_found(std::string(kConversationNotFound)));
  return {};
}

bool is_category(std::string_view text) {
  return text == "install" || text == "uninstall" || text == "remove" || text == "adapter";
}

}  // namespace

std::string conversation_permission_key(std::string_view id) {
  return std::string(settings::kConversationKeyPrefix) + std::string(id) + std::string(settings::kConversationKeySuffix);
}

Result<Conversation> read_conversation_columns(const db::Row& row, int category_column) {
  Conversation c;
  auto id = row.get<std::string>(0);
  auto title = row.get<std::string>(1);
  auto game_id = row.get<std::optional<std::string>>(2);
  auto summary = row.get<std::optional<std::string>>(3);
  auto archived = row.get<bool>(4);
  auto pinned = row.get<bool>(5);
  auto count = row.get<std::int64_t>(6);
  auto created = row.get<std::string>(7);
  auto updated = row.get<std::string>(8);
  auto category = row.get<std::optional<std::string>>(category_column);
  auto workspace = row.get<std::optional<std::string>>(category_column + 1);
  auto auto_title = row.get<bool>(category_column + 2);
  if (!id) return fail(id.error());
  if (!title) return fail(title.error());
  if (!game_id) return fail(game_id.error());
  if (!summary) return fail(summary.error());
  if (!archived) return fail(archived.error());
  if (!pinned) return fail(pinned.error());
  if (!count) return fail(count.error());
  if (!created) return fail(created.error());
  if (!updated) return fail(updated.error());
  if (!category) return fail(category.error());
  if (!workspace) return fail(workspace.error());
  if (!auto_title) return fail(auto_title.error());
  auto ids = conversation_workspace::effective_workspace(*workspace, *game_id);
  if (!ids) return fail(std::move(ids.error()));
  c.id = std::move(*id);
  c.title = std::move(*title);
  c.auto_title_pending = *auto_title;
  c.category = std::move(*category);
  c.game_id = std::move(*game_id);
  c.workspace_game_ids = std::move(*ids);
  c.task_summary = std::move(*summary);
  c.archived = *archived;
  c.pinned = *pinned;
  c.message_count = *count;
  c.created_at = std::move(*created);
  c.updated_at = std::move(*updated);
  return c;
}

Result<std::optional<std::string>> read_conversation_permission_mode(db::Connection& conn, std::string_view id) {
  auto stored = settings::read_setting_value(conn, conversation_permission_key(id));
  if (!stored) return fail(std::move(stored.error()));
  if (!*stored) return std::optional<std::string>{};
  auto value = json::read_json_value(**stored);
  if (!value) return fail(AppError::json(value.error().display()));
  if (!value->is_string()) return fail(AppError::json("invalid type: expected a string"));
  auto mode = value->get<std::string>();
  if (auto ok = settings::check_permission_mode_value(mode); !ok) return fail(std::move(ok.error()));
  return std::optional<std::string>(std::move(mode));
}

Result<Conversation> load_conversation(db::Connection& conn, std::string_view id) {
  auto row = conn.query_optional("SELECT " + std::string(kConversationColumns) + " FROM conversations WHERE id=?1",
                                 {std::string(id)}, [](const db::Row& r) { return read_conversation_columns(r, 9); });
  if (!row) return fail(std::move(row.error()));
  if (!*row) return fail(AppError::not_found(std::string(kConversationNotFound)));
  auto mode = read_conversation_permission_mode(conn, id);
  if (!mode) return fail(std::move(mode.error()));
  (*row)->permission_mode = std::move(*mode);
  return std::move(**row);
}

Status ensure_conversation_exists(db::Connection& conn, std::string_view id) {
  auto exists = conn.query_scalar<bool>("SELECT EXISTS(SELECT 1 FROM conversations WHERE id=?1)", {std::string(id)});
  if (!exists) return fail(std::move(exists.error()));
  if (!*exists) return fail(AppError::not_found(std::string(kConversationNotFound)));
  return {};
}

Result<Conversation> insert_conversation(const db::ManagerDb& db, const NewConversation& request) {
  std::optional<std::string> category = request.category;
  if (category) {
    if (!is_category(*category)) return fail(AppError::invalid(std::string(kInvalidCategoryText)));
  } else if (auto derived = history_categories::category_from_title_prefix(request.title)) {
    category = std::string(history_categories::category_text(*derived));
  }
  const std::string id = util::new_compact_prefixed_id(kConversationPrefix);
  const std::string now = util::now_timestamp();
  const auto trimmed = util::trim_white_space(request.title);
  const bool pending = trimmed.empty();
  const std::string title = pending ? std::string(kDefaultTitle) : std::string(trimmed);

  return db.transaction(
      [&](db::Connection& conn) -> Result<Conversation> {
        conversation_workspace::GameIds list = request.workspace_game_ids;
        if (!list && request.game_id) list = std::vector<std::string>{*request.game_id};
        auto cleaned = conversation_workspace::validate_workspace_game_ids(conn, list);
        if (!cleaned) return fail(std::move(cleaned.error()));
        auto inserted = conn.execute(
            "INSERT INTO conversations (id,title,game_id,created_at,updated_at,auto_title_pending,category,"
            "workspace_game_ids_json) VALUES (?1,?2,?3,?4,?4,?5,?6,?7)",
            {id, title, conversation_workspace::single_workspace_game(*cleaned), now, pending, category,
             conversation_workspace::workspace_ids_json(*cleaned)});
        if (!inserted) return fail(std::move(inserted.error()));
        return load_conversation(conn, id);
      },
      db::Transaction::Mode::Immediate);
}

Status rename_conversation_title(const db::ManagerDb& db, std::string_view id, std::string_view title) {
  const auto trimmed = util::trim_white_space(title);
  const auto count = util::character_count(trimmed);
  if (count == 0 || count > kMaxTitleCharacters || util::contains_control_character(trimmed)) {
    return fail(AppError::invalid(std::string(kInvalidTitleText)));
  }
  auto guard = db.lock();
  return expect_changed(guard->execute("UPDATE conversations SET title=?2,auto_title_pending=0 WHERE id=?1",
                                       {std::string(id), std::string(trimmed)}));
}

Status set_conversation_pinned_flag(const db::ManagerDb& db, std::string_view id, bool pinned) {
  auto guard = db.lock();
  return expect_changed(guard->execute("UPDATE conversations SET pinned=?2 WHERE id=?1", {std::string(id), pinned}));
}

Status set_conversation_archived_flag(const db::ManagerDb& db, std::string_view id, bool archived) {
  auto guard = db.lock();
  return expect_changed(guard->execute("UPDATE conversations SET archived=?2,updated_at=?3 WHERE id=?1",
                                       {std::string(id), archived, util::now_timestamp()}));
}

Status write_conversation_permission_mode(const db::ManagerDb& db, std::string_view id,
                                          const std::optional<std::string>& mode) {
  if (mode) {
    if (auto ok = settings::check_permission_mode_value(*mode); !ok) return ok;
  }
  return db.transaction([&](db::Connection& conn) -> Status {
    if (auto ok = ensure_conversation_exists(conn, id); !ok) return ok;
    const std::string key = conversation_permission_key(id);
    if (mode) {
      std::string text;
      json::write_compact(nlohmann::json(*mode), text);
      if (auto ok = settings::upsert_setting_value(conn, key, text); !ok) return ok;
    } else if (auto ok = settings::delete_setting_value(conn, key); !ok) {
      return ok;
    }
    auto touched = conn.execute("UPDATE conversations SET updated_at=?2 WHERE id=?1",
                                {std::string(id), util::now_timestamp()});
    if (!touched) return fail(std::move(touched.error()));
    return {};
  });
}

Status delete_conversation_rows(db::Connection& conn, std::string_view id) {
  if (auto ok = ensure_conversation_exists(conn, id); !ok) return ok;
  const std::string cid(id);
  auto busy = conn.query_scalar<bool>(
      "SELECT EXISTS(SELECT 1 FROM agent_turns WHERE conversation_id=?1 AND status='running') "
      "OR EXISTS(SELECT 1 FROM tool_calls WHERE conversation_id=?1 AND status='running') "
      "OR EXISTS(SELECT 1 FROM approvals WHERE conversation_id=?1 AND status='pending')",
      {cid});
  if (!busy) return fail(std::move(busy.error()));
  if (*busy) return fail(AppError::conflict(std::string(kDeleteBusyText)));
  for (const char* sql :
       {"DELETE FROM agent_events WHERE conversation_id=?1", "DELETE FROM approvals WHERE conversation_id=?1",
        "DELETE FROM tool_calls WHERE conversation_id=?1", "DELETE FROM agent_turns WHERE conversation_id=?1"}) {
    if (auto done = conn.execute(sql, {cid}); !done) return fail(std::move(done.error()));
  }
  if (auto ok = settings::delete_setting_value(conn, conversation_permission_key(id)); !ok) return ok;
  if (auto done = conn.execute("DELETE FROM conversations WHERE id=?1", {cid}); !done) return fail(std::move(done.error()));
  return {};
}

}  // namespace vlm::agent
