// Bodies of the front-end commands of the settings page, the composer and the first-run guide.
// Each takes the shared manager.db handle and its already-read arguments, and answers the compact
// JSON text of its reply or the AppError whose object the dispatcher sends back.
#pragma once

#include <expected>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "core/error/app_error.hpp"
#include "core/json/read_error.hpp"
#include "storage/db/manager_db.hpp"
#include "storage/settings/app_settings.hpp"
#include "storage/settings/composer_preferences.hpp"

namespace vlm::settings {

// Readers of the record arguments `settings` and `preferences` from the payload's member value,
// for the dispatcher's argument reading (it reports a ReadError as its own argument error).
std::expected<AppSettings, json::ReadError> read_settings_argument(const nlohmann::json& value);
std::expected<ComposerPreferences, json::ReadError> read_preferences_argument(const nlohmann::json& value);

// get_settings: the current AppSettings.
Result<std::string> get_settings(const db::ManagerDb& db);
// set_settings: validates and stores all six settings; replies null.
Result<std::string> set_settings(const db::ManagerDb& db, const AppSettings& settings);
// get_composer_preferences: the three keys, null where none.
Result<std::string> get_composer_preferences(const db::ManagerDb& db);
// set_composer_preferences: replies null.
Result<std::string> set_composer_preferences(const db::ManagerDb& db, const ComposerPreferences& preferences);
// start_onboarding: replies null.
Result<std::string> start_onboarding(const db::ManagerDb& db);
// set_onboarding_completed: writes only the "onboarding_completed" row; replies null.
Result<std::string> set_onboarding_completed(const db::ManagerDb& db, bool completed);

}  // namespace vlm::settings
