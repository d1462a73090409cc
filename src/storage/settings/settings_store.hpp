// Single rows of manager.db's settings table: the raw row operations that every settings key
// shares, and the checked single-key operations other subsystems use.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/error/app_error.hpp"
#include "storage/db/manager_db.hpp"

namespace vlm::settings {

// The stored text of `key`, or none when the row is missing. The caller holds the lock.
Result<std::optional<std::string>> read_setting_value(db::Connection& conn, std::string_view key);
// Inserts or replaces the row of `key` with `value_text` (a JSON text). The caller holds the lock.
Status upsert_setting_value(db::Connection& conn, std::string_view key, std::string_view value_text);
// Removes the row of `key`, if any. The caller holds the lock.
Status delete_setting_value(db::Connection& conn, std::string_view key);

// The stored JSON value of an AppSettings key or a conversation permission key, or none when the
// row is missing. Takes the lock for the read only.
Result<std::optional<nlohmann::json>> get_setting(const db::ManagerDb& db, std::string_view key);

// Checks and stores one key. An AppSettings key must hold a value that is valid with every other
// field at its default; only that row is written. A conversation permission key needs a permission
// mode text and an existing conversation (NotFound "会话"), checked and written in one transaction.
// Takes the lock.
Status set_setting(const db::ManagerDb& db, std::string_view key, const nlohmann::json& value);

}  // namespace vlm::settings
