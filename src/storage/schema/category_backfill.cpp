/*
 * Fills in the category of conversations that have none, judging by their stored text. The
 * candidates are read into memory in full before the first update, so no select is still walking
 * the table while its rows change. A conversation that yields no category keeps NULL, so a further
 * run would look at it again.
 */
#include "storage/schema/category_backfill.hpp"

#include <optional>
#include <string>
#include <vector>

#include "storage/history_categories/categories.hpp"

namespace vlm::schema {

using history_categories::category_from_message;
using history_categories::category_from_title_prefix;
using history_categories::category_text;
using history_categories::ConversationCategory;

namespace {

// The first user message is the one stored first; only its first 2048 characters matter.
constexpr std::string_view kUncategorised =
    "SELECT c.id, c.title, (SELECT substr(m.content, 1, 2048) FROM messages AS m"
    " WHERE m.conversation_id = c.id AND m.role = 'user' ORDER BY m.rowid LIMIT 1)"
    " FROM conversations AS c WHERE c.category IS NULL ORDER BY c.rowid";

constexpr std::string_view kSetCategory = "UPDATE conversations SET category=?2 WHERE id=?1 AND category IS NULL";

struct Uncategorised {
  std::string id;
  std::string title;
  // Empty when the conversation has no user message, since the subquery then gives NULL; the title
  // alone decides in that case.
  std::optional<std::string> first_user_message;
};

}  // namespace

Status categorize_history_text(db::Connection& conn) {
  auto rows = conn.query_all(kUncategorised, {}, [](const db::Row& row) -> Result<Uncategorised> {
    auto id = row.get<std::string>(0);
    if (!id) return fail(id.error());
    auto title = row.get<std::string>(1);
    if (!title) return fail(title.error());
    auto message = row.get<std::optional<std::string>>(2);
    if (!message) return fail(message.error());
    return Uncategorised{std::move(*id), std::move(*title), std::move(*message)};
  });
  if (!rows) return fail(rows.error());
  for (const auto& row : *rows) {
    std::optional<ConversationCategory> category;
    if (row.first_user_message) category = category_from_message(*row.first_user_message);
    if (!category) category = category_from_title_prefix(row.title);
    if (!category) continue;
    // A failure ends the loop with the earlier updates still pending in the caller's transaction,
    // which has to roll them back.
    if (auto changed = conn.execute(kSetCategory, {row.id, category_text(*category)}); !changed) {
      return fail(changed.error());
    }
  }
  return {};
}

}  // namespace vlm::schema
