/*
 * Reads, checks and writes rows of the settings table, where each value is stored as JSON text.
 * get_setting and set_setting first pass the key through parse_settings_key and take the database
 * lock or open a transaction themselves. The raw row functions do neither: they take any key, on a
 * connection whose lock the caller already holds. set_setting picks one of two writers by the
 * parsed kind; both finish their value checks before touching the database and end in
 * upsert_setting_value.
 */
#include "storage/settings/settings_store.hpp"

#include <nlohmann/json.hpp>

#include "core/json/record.hpp"
#include "core/json/value.hpp"
#include "storage/settings/app_settings.hpp"
#include "storage/settings/settings_keys.hpp"
#include "storage/settings/stored_forms.hpp"

namespace vlm::settings {
namespace {

constexpr std::string_view kReadSql = "SELECT value FROM settings WHERE key=?1";
constexpr std::string_view kUpsertSql =
    "INSERT INTO settings(key,value) VALUES(?1,?2) ON CONFLICT(key) DO UPDATE SET value=excluded.value";
constexpr std::string_view kDeleteSql = "DELETE FROM settings WHERE key=?1";
constexpr std::string_view kConversationExistsSql = "SELECT EXISTS(SELECT 1 FROM conversations WHERE id=?1)";

constexpr std::string_view kPermissionNotTextText = "permission_mode 必须为字符串";
constexpr std::string_view kConversationText = "会话";

Status set_conversation_permission(const db::ManagerDb& db, const SettingsKey& key, const nlohmann::json& value) {
  if (!value.is_string()) return fail(AppError::invalid(std::string(kPermissionNotTextText)));
  // The is_string check has to come first, because get_ref throws on any other JSON type.
  if (auto s = check_permission_mode_value(value.get_ref<const std::string&>()); !s) return s;
  std::string text;
  json::write_compact(value, text);
  // Looking up the conversation and writing its row in one transaction keeps a row from being
  // stored for a conversation deleted in between.
  return db.transaction([&](db::Connection& conn) -> Status {
    auto exists = conn.query_scalar<bool>(kConversationExistsSql, {key.conversation_id});
    if (!exists) return fail(std::move(exists.error()));
    if (!*exists) return fail(AppError::not_found(std::string(kConversationText)));
    return upsert_setting_value(conn, key.key, text);
  });
}

Status set_app_setting(const db::ManagerDb& db, const SettingsKey& key, const nlohmann::json& value) {
  // The value must stand on its own: every other field at its default.
  auto object = json::to_value(default_app_settings());
  // Only this field departs from the defaults, so a value that would be valid just together with
  // another changed field is refused.
  object[key.key] = value;
  auto stored = json::from_value<StoredAppSettings>(object);
  if (!stored) return fail(AppError::json(stored.error().display()));
  const auto settings = app_settings_from_stored(*stored);
  if (auto s = validate_setting_value(settings); !s) return s;
  // The row gets the text of the converted settings, not of the raw input value.
  const auto text = app_setting_text(settings, key.key);
  auto guard = db.lock();
  return upsert_setting_value(guard.conn(), key.key, text);
}

}  // namespace

Result<std::optional<std::string>> read_setting_value(db::Connection& conn, std::string_view key) {
  return conn.query_optional(kReadSql, {key}, [](const db::Row& row) { return row.get<std::string>(0); });
}

Status upsert_setting_value(db::Connection& conn, std::string_view key, std::string_view value_text) {
  auto changed = conn.execute(kUpsertSql, {key, value_text});
  if (!changed) return fail(std::move(changed.error()));
  return {};
}

Status delete_setting_value(db::Connection& conn, std::string_view key) {
  // A key without a row still succeeds, since the changed-row count is not looked at.
  auto changed = conn.execute(kDeleteSql, {key});
  if (!changed) return fail(std::move(changed.error()));
  return {};
}

Result<std::optional<nlohmann::json>> get_setting(const db::ManagerDb& db, std::string_view key) {
  if (auto parsed = parse_settings_key(key); !parsed) return fail(std::move(parsed.error()));
  std::optional<std::string> text;
  {
    auto guard = db.lock();
    auto stored = read_setting_value(guard.conn(), key);
    if (!stored) return fail(std::move(stored.error()));
    text = std::move(*stored);
  }
  // A missing row is a success with an empty optional, which callers can tell apart from a stored
  // JSON null.
  if (!text) return std::optional<nlohmann::json>{};
  auto value = json::read_json_value(*text);
  if (!value) return fail(AppError::json(value.error().display()));
  return std::optional<nlohmann::json>(std::move(*value));
}

Status set_setting(const db::ManagerDb& db, std::string_view key, const nlohmann::json& value) {
  auto parsed = parse_settings_key(key);
  if (!parsed) return fail(std::move(parsed.error()));
  if (parsed->kind == SettingsKey::Kind::ConversationPermission) {
    return set_conversation_permission(db, *parsed, value);
  }
  return set_app_setting(db, *parsed, value);
}

}  // namespace vlm::settings
