#include "storage/settings/app_settings.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json/record.hpp"
#include "core/json/value.hpp"
#include "core/util/text_checks.hpp"
#include "storage/credentials/secret_refs.hpp"
#include "storage/settings/model_base_url.hpp"
#include "storage/settings/settings_keys.hpp"
#include "storage/settings/settings_store.hpp"
#include "storage/settings/stored_forms.hpp"

#ifndef VLM_MODEL_GATEWAY_HOST
#error "VLM_MODEL_GATEWAY_HOST must name the host of the default model gateway"
#endif

namespace vlm::settings {
namespace {

constexpr std::string_view kLoadAllSql = "SELECT key, value FROM settings";

bool is_app_settings_key(std::string_view key) { return std::ranges::find(kAppSettingsKeys, key) != kAppSettingsKeys.end(); }

AppError stored_row_error(std::string_view key, const json::ReadError& error) {
  if (key.empty()) return AppError::json(error.display());
  return AppError::json(fmt::format("settings `{}`: {}", key, error.display()));
}

// Which stored row makes the object unreadable: the first key that fails on its own, all other
// fields at their defaults.
std::string_view find_unreadable_key(const nlohmann::json& stored_rows) {
  const auto defaults = json::to_value(default_app_settings());
  for (auto key : kAppSettingsKeys) {
    auto it = stored_rows.find(std::string(key));
    if (it == stored_rows.end()) continue;
    auto alone = defaults;
    alone[std::string(key)] = *it;
    if (!json::from_value<StoredAppSettings>(alone)) return key;
  }
  return {};
}

}  // namespace

std::string default_model_base_url() { return "https://" VLM_MODEL_GATEWAY_HOST "/v1"; }

AppSettings default_app_settings() { return AppSettings{}; }

AppSettings app_settings_from_stored(const StoredAppSettings& stored) {
  AppSettings settings;
  settings.base_url = stored.base_url;
  settings.model = stored.model;
  settings.models.reserve(stored.models.size());
  for (const auto& entry : stored.models) settings.models.push_back(model_settings_from_stored(entry));
  settings.permission_mode = stored.permission_mode;
  settings.api_key_ref = stored.api_key_ref;
  settings.onboarding_completed = stored.onboarding_completed;
  return settings;
}

Status validate_setting_value(const AppSettings& settings) {
  if (auto s = validate_model_base_url(settings.base_url); !s) return s;
  if (settings.model.size() > kMaxModelBytes || util::contains_control_character(settings.model)) {
    return fail(AppError::invalid(std::string(kInvalidModelNameText)));
  }
  if (auto s = check_model_list(settings.models); !s) return s;
  if (auto s = check_permission_mode_value(settings.permission_mode); !s) return s;
  if (settings.api_key_ref) {
    if (auto s = check_secret_ref_key(*settings.api_key_ref); !s) return s;
  }
  return {};
}

Result<AppSettings> read_app_settings_text(std::string_view text) {
  auto stored = json::read_record<StoredAppSettings>(text);
  if (!stored) return fail(std::move(stored.error()));
  return app_settings_from_stored(*stored);
}

std::string write_app_settings(const AppSettings& settings) { return json::write(settings); }

Result<AppSettings> load_app_settings(const db::ManagerDb& db) {
  // The lock covers the rows and the registration test, so a load never sees half of a save.
  auto guard = db.lock();
  auto& conn = guard.conn();

  struct StoredRow {
    std::string key;
    std::string value;
  };
  auto rows = conn.query_all(kLoadAllSql, {}, [](const db::Row& row) -> Result<StoredRow> {
    auto key = row.get<std::string>(0);
    if (!key) return fail(std::move(key.error()));
    auto value = row.get<std::string>(1);
    if (!value) return fail(std::move(value.error()));
    return StoredRow{std::move(*key), std::move(*value)};
  });
  if (!rows) return fail(std::move(rows.error()));

  auto object = json::to_value(default_app_settings());
  nlohmann::json stored_rows = nlohmann::json::object();
  for (const auto& row : *rows) {
    // The same table holds every other key of the program; only the six belong to AppSettings.
    if (!is_app_settings_key(row.key)) continue;
    auto value = json::read_json_value(row.value);
    if (!value) return fail(stored_row_error(row.key, value.error()));
    object[row.key] = *value;
    stored_rows[row.key] = std::move(*value);
  }

  auto stored = json::from_value<StoredAppSettings>(object);
  if (!stored) return fail(stored_row_error(find_unreadable_key(stored_rows), stored.error()));
  auto settings = app_settings_from_stored(*stored);
  if (auto s = validate_setting_value(settings); !s) return fail(std::move(s.error()));

  if (settings.api_key_ref) {
    auto registered = credentials::secret_ref_exists(conn, *settings.api_key_ref);
    if (!registered) return fail(std::move(registered.error()));
    if (!*registered) settings.api_key_ref.reset();
  }
  return settings;
}

std::string app_setting_text(const AppSettings& settings, std::string_view key) {
  if (key == kBaseUrlKey) return json::write(settings.base_url);
  if (key == kModelKey) return json::write(settings.model);
  if (key == kModelsKey) return json::write(settings.models);
  if (key == kPermissionModeKey) return json::write(settings.permission_mode);
  if (key == kApiKeyRefKey) return json::write(settings.api_key_ref);
  if (key == kOnboardingCompletedKey) return json::write(settings.onboarding_completed);
  // Callers pass only the six keys of kAppSettingsKeys.
  return "null";
}

Status update_app_settings(const db::ManagerDb& db, const AppSettings& settings) {
  if (auto s = validate_setting_value(settings); !s) return s;
  return db.transaction([&](db::Connection& conn) -> Status {
    for (auto key : kAppSettingsKeys) {
      if (auto s = upsert_setting_value(conn, key, app_setting_text(settings, key)); !s) return s;
    }
    return {};
  });
}

}  // namespace vlm::settings
