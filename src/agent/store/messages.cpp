/*
 * Stores chat messages in SQLite and reads them back, either as records for the front end or as
 * chat-completions objects for the model. insert_chat_message checks its input and runs inside the
 * caller's transaction, where it may also set the conversation's category and title.
 * insert_assistant_message opens its own transaction and does neither. Both raise message_count
 * and updated_at beside the insert, so the count keeps step with the rows. The history readers
 * order by rowid, and load_model_history uses the rowid of the checkpoint message as its starting
 * point.
 */
#include "agent/store/messages.hpp"

#include <set>

#include "storage/history_categories/categories.hpp"
#include "agent/store/attachments.hpp"
#include "agent/store/conversations.hpp"
#include "core/json/value.hpp"
#include "core/util/time.hpp"
#include "core/util/unicode_text.hpp"
#include "core/util/uuid.hpp"

namespace vlm::agent {
namespace {

// The match is exact and case-sensitive, so "User" is refused.
bool is_role(std::string_view role) {
  return role == "user" || role == "tool" || role == "system" || role == "developer" || role == "assistant";
}

// Any stored JSON column; text that does not parse fails the read as a database error.
Result<nlohmann::json> parse_column(std::string_view column, const std::string& text) {
  auto value = json::read_json_value(text);
  // The column name leads the error text because a row holds several JSON columns and the parser's
  // message alone would not tell them apart.
  if (!value) return fail(AppError::db(std::string(column) + ": " + value.error().display()));
  return std::move(*value);
}

// Repeats passes over the marks until one removes nothing, so they may come in any order and
// number: "## > Title" with "#", ">" and " " becomes "Title" after three passes, and a fourth ends
// the loop. No mark may be an empty string, which would match without shortening the text and keep
// the loop running. The result is a view into the caller's text.
std::string_view strip_leading(std::string_view text, std::initializer_list<std::string_view> marks) {
  bool changed = true;
  while (changed && !text.empty()) {
    changed = false;
    for (const auto mark : marks) {
      if (text.starts_with(mark)) {
        text.remove_prefix(mark.size());
        changed = true;
      }
    }
  }
  return text;
}

std::string cut_title(std::string_view text) {
  // One place is kept for the ellipsis: 60 characters stay as they are, while 61 become the first
  // 59 plus "…", again 60. Counting characters rather than bytes keeps Chinese text from being cut
  // early or in the middle of a character.
  constexpr std::size_t kCut = kMaxTitleCharacters - 1;
  if (util::character_count(text) <= kMaxTitleCharacters) return std::string(text);
  return std::string(util::first_characters(text, kCut)) + "…";
}

}  // namespace

// Works in two passes, so a badly shaped call anywhere in the list is reported before an empty or
// duplicate id in an earlier one. An empty array passes.
Status validate_tool_calls_json(const nlohmann::json& tool_calls) {
  if (!tool_calls.is_array()) return fail(AppError::invalid(std::string(kToolCallsShapeText)));
  for (const auto& call : tool_calls) {
    // Each contains() must stand before the matching [] because reading a missing key of a const
    // nlohmann object is undefined behaviour.
    const bool shaped = call.is_object() && call.contains("id") && call["id"].is_string() && call.contains("type") &&
                        call["type"].is_string() && call.contains("function") && call["function"].is_object() &&
                        call["function"].contains("name") && call["function"]["name"].is_string() &&
                        call["function"].contains("arguments") && call["function"]["arguments"].is_string();
    if (!shaped) return fail(AppError::invalid(std::string(kToolCallsShapeText)));
  }
  std::set<std::string> ids;
  for (const auto& call : tool_calls) {
    // The first pass has proved that these are strings, so get_ref cannot throw here.
    const auto& id = call["id"].get_ref<const std::string&>();
    if (id.empty() || call["type"] != "function" || call["function"]["name"].get_ref<const std::string&>().empty()) {
      return fail(AppError::invalid(std::string(kInvalidFunctionCallText)));
    }
    // A tool message points to its call by id alone, so two calls sharing an id could not be told
    // apart when answered.
    if (!ids.insert(id).second) return fail(AppError::invalid(std::string(kDuplicateToolCallIdText)));
  }
  return {};
}

// Takes the first non-blank line, drops leading marks and one polite opening, and ends at the
// first sentence mark. For example "请帮我翻译这个模组。谢谢" gives "翻译这个模组".
std::string auto_title_from_message(std::string_view content, const std::vector<Attachment>& attachments) {
  if (util::trim_white_space(content).empty() && !attachments.empty()) return cut_title(attachments.front().name());
  std::string_view line;
  // The <= lets empty content run once with an empty candidate. After the last line, end equals
  // size, so start becomes size + 1 and the loop stops; a text of blank lines leaves line empty.
  for (std::size_t start = 0; start <= content.size();) {
    auto end = content.find('\n', start);
    if (end == std::string_view::npos) end = content.size();
    std::string_view candidate = content.substr(start, end - start);
    if (candidate.ends_with('\r')) candidate.remove_suffix(1);
    if (!util::trim_white_space(candidate).empty()) {
      line = util::trim_white_space(candidate);
      break;
    }
    start = end + 1;
  }
  const std::string_view base = strip_leading(line, {"#", ">", " "});
  std::string_view text = base;
  // At most one phrase is removed, and the first match wins, so a longer phrase must stand before
  // its own beginning: with "请" ahead of "请帮我", "请帮我翻译" would keep "帮我".
  for (const std::string_view phrase : {"请帮我", "麻烦帮我", "能不能帮我", "帮我", "我想要", "我想", "请"}) {
    if (text.starts_with(phrase)) {
      text.remove_prefix(phrase.size());
      break;
    }
  }
  text = strip_leading(text, {" ", ",", ":", "，", "："});
  std::size_t cut = text.size();
  for (const std::string_view mark : {"!", ";", "?", "！", "；", "？", "。"}) {
    // find gives npos, the largest size_t, for a missing mark, so min ignores it and cut ends at
    // the earliest mark whatever the list order. The ASCII full stop is not in the list, so "v1.2"
    // stays whole.
    cut = std::min(cut, text.find(mark));
  }
  text = util::trim_white_space(text.substr(0, cut));
  // Text that holds nothing beyond the opening falls back to the line before its removal: "帮我！" is
  // cut to nothing at "！", so the title is "帮我！" itself.
  if (text.empty()) text = base;
  std::string collapsed;
  // Joining the pieces with one space turns runs of white space inside the line into single
  // spaces.
  for (const auto piece : util::split_white_space(text)) {
    if (!collapsed.empty()) collapsed += ' ';
    collapsed += piece;
  }
  // Reached when no line has text or the line was only leading marks, such as "###".
  if (collapsed.empty()) return std::string(kDefaultTitle);
  return cut_title(collapsed);
}

// No attachments is stored as NULL rather than as an empty JSON list; parse_attachments_column
// turns NULL back into an empty list.
std::optional<std::string> attachments_column(const std::vector<Attachment>& attachments) {
  if (attachments.empty()) return std::nullopt;
  return json::write(attachments);
}

Result<std::vector<Attachment>> parse_attachments_column(const std::optional<std::string>& text) {
  if (!text) return std::vector<Attachment>{};
  auto list = json::read<std::vector<Attachment>>(*text);
  if (!list) return fail(AppError::db("attachments_json: " + list.error().display()));
  return std::move(*list);
}

// The checks come before the writes, but a later statement can still fail after earlier ones have
// changed rows, so the caller must roll back on any error.
Result<ChatMessage> insert_chat_message(db::Connection& conn, std::string_view conversation_id,
                                        const NewChatMessage& message) {
  if (!is_role(message.role)) return fail(AppError::invalid(std::string(kInvalidRoleText)));
  const bool is_tool = message.role == "tool";
  // The rule holds both ways: a tool message needs a non-empty id, and other roles must carry
  // none, so even an empty string is refused for them.
  if ((is_tool && (!message.tool_call_id || message.tool_call_id->empty())) || (!is_tool && message.tool_call_id)) {
    return fail(AppError::invalid(std::string(kToolCallIdText)));
  }
  if (message.tool_calls) {
    if (message.role != "assistant") return fail(AppError::invalid(std::string(kToolCallsRoleText)));
    if (auto ok = validate_tool_calls_json(*message.tool_calls); !ok) return fail(std::move(ok.error()));
  }
  const std::string id = util::new_compact_prefixed_id(kMessagePrefix);
  const auto attachments = attachments_column(message.attachments);
  const std::string now = util::now_timestamp();
  const std::string cid(conversation_id);
  // An UPDATE for an unknown id changes no row and reports no error, so existence is settled
  // before the updates below.
  if (auto ok = ensure_conversation_exists(conn, conversation_id); !ok) return fail(std::move(ok.error()));

  const bool is_user = message.role == "user";
  if (is_user) {
    if (auto category = history_categories::category_from_message(message.content)) {
      // Must run before the INSERT, or NOT EXISTS would find the new message itself and the
      // category would never be set. A category already present is kept, and only the first user
      // message can supply one: if it matches none, later messages do not try again here.
      auto set = conn.execute(
          "UPDATE conversations SET category=?2 WHERE id=?1 AND category IS NULL AND NOT EXISTS(SELECT 1 FROM "
          "messages WHERE conversation_id=?1 AND role='user')",
          {cid, std::string(history_categories::category_text(*category))});
      if (!set) return fail(std::move(set.error()));
    }
  }
  std::optional<std::string> tool_calls_text;
  if (message.tool_calls) tool_calls_text = json::compact_text(*message.tool_calls);
  auto inserted = conn.execute(
      "INSERT INTO messages (id,conversation_id,role,content,tool_calls_json,tool_call_id,created_at,attachments_json) "
      "VALUES (?1,?2,?3,?4,?5,?6,?7,?8)",
      {id, cid, message.role, message.content, tool_calls_text, message.tool_call_id, now, attachments});
  if (!inserted) return fail(std::move(inserted.error()));
  // Uses the same timestamp as the message's created_at, so the two values agree after an insert.
  auto counted = conn.execute("UPDATE conversations SET message_count=message_count+1,updated_at=?2 WHERE id=?1",
                              {cid, now});
  if (!counted) return fail(std::move(counted.error()));
  // A blank message without attachments leaves auto_title_pending at 1, so a later one can still
  // give the title. The WHERE clause then lets this happen once and protects a title that is no
  // longer pending.
  if (is_user && (!util::trim_white_space(message.content).empty() || !message.attachments.empty())) {
    auto titled = conn.execute("UPDATE conversations SET title=?2,auto_title_pending=0 WHERE id=?1 AND auto_title_pending=1",
                               {cid, auto_title_from_message(message.content, message.attachments)});
    if (!titled) return fail(std::move(titled.error()));
  }
  // Built from the input rather than read back; origin and reasoning are none because the INSERT
  // above does not write those columns.
  ChatMessage stored{.id = id,
                     .role = message.role,
                     .content = message.content,
                     .origin = std::nullopt,
                     .attachments = message.attachments,
                     .reasoning = std::nullopt,
                     .tool_calls = message.tool_calls ? *message.tool_calls : nlohmann::json(nullptr),
                     .tool_call_id = message.tool_call_id};
  return stored;
}

// Stores role, tool_calls and tool_call_id as given, so the caller must already hold to the rules
// that insert_chat_message enforces. The insert and the count update commit or fail together.
Result<std::string> insert_assistant_message(const db::ManagerDb& db, std::string_view conversation_id,
                                             std::string_view role, std::string_view content,
                                             const std::optional<nlohmann::json>& tool_calls,
                                             const std::optional<std::string>& tool_call_id) {
  const std::string id = util::new_compact_prefixed_id(kMessagePrefix);
  const std::string now = util::now_timestamp();
  std::optional<std::string> calls_text;
  if (tool_calls) calls_text = json::compact_text(*tool_calls);
  return db.transaction([&](db::Connection& conn) -> Result<std::string> {
    const std::string cid(conversation_id);
    auto inserted = conn.execute(
        "INSERT INTO messages (id,conversation_id,role,content,tool_calls_json,tool_call_id,created_at) "
        "VALUES (?1,?2,?3,?4,?5,?6,?7)",
        {id, cid, std::string(role), std::string(content), calls_text, tool_call_id, now});
    if (!inserted) return fail(std::move(inserted.error()));
    auto counted = conn.execute("UPDATE conversations SET message_count=message_count+1,updated_at=?2 WHERE id=?1",
                                {cid, now});
    if (!counted) return fail(std::move(counted.error()));
    return id;
  });
}

// An unknown id is an empty optional, not an error; a failed Result means that the query or a
// column read failed.
Result<std::optional<std::pair<std::string, std::string>>> message_owner_and_role(db::Connection& conn,
                                                                                  std::string_view message_id) {
  return conn.query_optional("SELECT conversation_id,role FROM messages WHERE id=?1", {std::string(message_id)},
                             [](const db::Row& row) -> Result<std::pair<std::string, std::string>> {
                               auto owner = row.get<std::string>(0);
                               auto role = row.get<std::string>(1);
                               if (!owner) return fail(owner.error());
                               if (!role) return fail(role.error());
                               return std::pair{std::move(*owner), std::move(*role)};
                             });
}

// Columns are read by position, so the SELECT in load_chat_messages must keep this order.
Result<ChatMessage> read_chat_message_row(const db::Row& row) {
  ChatMessage m;
  auto id = row.get<std::string>(0);
  auto role = row.get<std::string>(1);
  auto content = row.get<std::string>(2);
  auto reasoning = row.get<std::optional<std::string>>(3);
  auto tool_calls = row.get<std::optional<std::string>>(4);
  auto tool_call_id = row.get<std::optional<std::string>>(5);
  auto attachments = row.get<std::optional<std::string>>(6);
  auto origin = row.get<std::optional<std::string>>(7);
  if (!id) return fail(id.error());
  if (!role) return fail(role.error());
  if (!content) return fail(content.error());
  if (!reasoning) return fail(reasoning.error());
  if (!tool_calls) return fail(tool_calls.error());
  if (!tool_call_id) return fail(tool_call_id.error());
  if (!attachments) return fail(attachments.error());
  if (!origin) return fail(origin.error());
  m.id = std::move(*id);
  m.role = std::move(*role);
  m.content = std::move(*content);
  m.reasoning = std::move(*reasoning);
  m.tool_call_id = std::move(*tool_call_id);
  // A NULL column leaves m.tool_calls at its default, which is JSON null.
  if (*tool_calls) {
    auto value = parse_column("tool_calls_json", **tool_calls);
    if (!value) return fail(std::move(value.error()));
    m.tool_calls = std::move(*value);
  }
  if (*origin) {
    auto value = parse_column("origin_json", **origin);
    if (!value) return fail(std::move(value.error()));
    m.origin = std::move(*value);
  }
  auto list = parse_attachments_column(*attachments);
  if (!list) return fail(std::move(list.error()));
  m.attachments = std::move(*list);
  return m;
}

Result<ConversationWithMessages> load_chat_messages(const db::ManagerDb& db, std::string_view id) {
  return db.transaction([&](db::Connection& conn) -> Result<ConversationWithMessages> {
    auto conversation = load_conversation(conn, id);
    if (!conversation) return fail(std::move(conversation.error()));
    // Sorting by rowid gives a definite order even when two messages share a created_at value.
    auto messages = conn.query_all(
        "SELECT id,role,content,reasoning,tool_calls_json,tool_call_id,attachments_json,origin_json FROM messages "
        "WHERE conversation_id=?1 ORDER BY rowid",
        {std::string(id)}, read_chat_message_row);
    if (!messages) return fail(std::move(messages.error()));
    return ConversationWithMessages{std::move(*conversation), std::move(*messages)};
  });
}

namespace {

// (id, role, content, tool_calls_json, tool_call_id, attachments_json) as a model message.
Result<ModelHistoryMessage> read_model_message(const db::Row& row) {
  auto id = row.get<std::string>(0);
  auto role = row.get<std::string>(1);
  auto content = row.get<std::string>(2);
  auto tool_calls = row.get<std::optional<std::string>>(3);
  auto tool_call_id = row.get<std::optional<std::string>>(4);
  auto attachments_text = row.get<std::optional<std::string>>(5);
  if (!id) return fail(id.error());
  if (!role) return fail(role.error());
  if (!content) return fail(content.error());
  if (!tool_calls) return fail(tool_calls.error());
  if (!tool_call_id) return fail(tool_call_id.error());
  if (!attachments_text) return fail(attachments_text.error());
  nlohmann::json message = {{"role", *role}};
  // Only user content is rendered together with its attachments; for other roles the attachments
  // column is not parsed.
  if (*role == "user") {
    auto attachments = parse_attachments_column(*attachments_text);
    if (!attachments) return fail(std::move(attachments.error()));
    message["content"] = render_user_content(*content, *attachments);
  } else {
    message["content"] = *content;
  }
  // The optional keys are added only when stored, so a plain message carries just role and
  // content.
  if (*tool_calls) {
    auto value = parse_column("tool_calls_json", **tool_calls);
    if (!value) return fail(std::move(value.error()));
    message["tool_calls"] = std::move(*value);
  }
  if (*tool_call_id) message["tool_call_id"] = **tool_call_id;
  return ModelHistoryMessage{std::move(*id), std::move(message)};
}

// Shared by both message queries of load_model_history; the order must match the positions read in
// read_model_message.
constexpr std::string_view kModelColumns = "id,role,content,tool_calls_json,tool_call_id,attachments_json";

}  // namespace

// With a summary and a checkpoint message at rowid 12, the result is that summary and the
// conversation's messages from rowid 13 on. Without a usable checkpoint it is the whole
// conversation and no summary.
Result<ModelHistory> load_model_history(const db::ManagerDb& db, std::string_view conversation_id) {
  return db.transaction([&](db::Connection& conn) -> Result<ModelHistory> {
    const std::string cid(conversation_id);
    struct Checkpoint {
      std::optional<std::string> summary;
      std::optional<std::int64_t> rowid;
    };
    // The LEFT JOIN keeps the conversation's row when no checkpoint is set or its message is gone,
    // with a NULL rowid. No row at all therefore means an unknown conversation. The
    // conversation_id condition stops a message of another conversation from serving as
    // checkpoint.
    auto checkpoint = conn.query_optional(
        "SELECT c.task_summary,m.rowid FROM conversations c LEFT JOIN messages m ON m.id=c.context_summary_through_message_id "
        "AND m.conversation_id=c.id WHERE c.id=?1",
        {cid}, [](const db::Row& row) -> Result<Checkpoint> {
          auto summary = row.get<std::optional<std::string>>(0);
          auto rowid = row.get<std::optional<std::int64_t>>(1);
          if (!summary) return fail(summary.error());
          if (!rowid) return fail(rowid.error());
          return Checkpoint{std::move(*summary), *rowid};
        });
    if (!checkpoint) return fail(std::move(checkpoint.error()));
    if (!*checkpoint) return fail(AppError::not_found(std::string(kConversationNotFound)));
    ModelHistory history;
    // Both parts are needed: a summary without its message does not tell where to resume, and a
    // position without a summary would drop the older messages with nothing in their place.
    // Otherwise after is 0, below the rowids SQLite assigns by default, so the full history is
    // read.
    const bool valid = (*checkpoint)->rowid && (*checkpoint)->summary;
    const std::int64_t after = valid ? *(*checkpoint)->rowid : 0;
    if (valid) history.summary = (*checkpoint)->summary;
    auto messages = conn.query_all("SELECT " + std::string(kModelColumns) +
                                       " FROM messages WHERE conversation_id=?1 AND rowid>?2 ORDER BY rowid",
                                   {cid, after}, read_model_message);
    if (!messages) return fail(std::move(messages.error()));
    history.messages = std::move(*messages);
    const bool has_user = std::ranges::any_of(history.messages, [](const auto& m) { return m.message["role"] == "user"; });
    // Say row 1 is the user's question, rows 2 to 4 are assistant and tool messages, and the
    // checkpoint is row 2. Rows 3 and 4 hold no user message, so row 1 is fetched and put in
    // front. Without a valid checkpoint the full history is already loaded and there is nothing
    // earlier to fetch.
    if (valid && !has_user) {
      auto question = conn.query_optional(
          "SELECT " + std::string(kModelColumns) +
              " FROM messages WHERE conversation_id=?1 AND role='user' AND rowid<=?2 ORDER BY rowid DESC LIMIT 1",
          {cid, after}, read_model_message);
      if (!question) return fail(std::move(question.error()));
      // Finding no earlier user message is not an error; the list then stays as it is.
      if (*question) history.messages.insert(history.messages.begin(), std::move(**question));
    }
    return history;
  });
}

}  // namespace vlm::agent
