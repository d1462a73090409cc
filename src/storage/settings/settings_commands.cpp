#include "storage/settings/settings_commands.hpp"

#include <nlohmann/json.hpp>

#include "core/json/record.hpp"
#include "storage/settings/onboarding.hpp"
#include "storage/settings/settings_keys.hpp"
#include "storage/settings/settings_store.hpp"
#include "storage/settings/stored_forms.hpp"

namespace vlm::settings {
namespace {

constexpr std::string_view kNullReply = "null";

Result<std::string> null_reply(const Status& status) {
  if (!status) return fail(status.error());
  return std::string(kNullReply);
}

}  // namespace

std::expected<AppSettings, json::ReadError> read_settings_argument(const nlohmann::json& value) {
  auto stored = json::from_value<StoredAppSettings>(value);
  if (!stored) return std::unexpected(std::move(stored.error()));
  return app_settings_from_stored(*stored);
}

std::expected<ComposerPreferences, json::ReadError> read_preferences_argument(const nlohmann::json& value) {
  return json::from_value<ComposerPreferences>(value);
}

Result<std::string> get_settings(const db::ManagerDb& db) {
  auto settings = load_app_settings(db);
  if (!settings) return fail(std::move(settings.error()));
  return write_app_settings(*settings);
}

Result<std::string> set_settings(const db::ManagerDb& db, const AppSettings& settings) {
  return null_reply(update_app_settings(db, settings));
}

Result<std::string> get_composer_preferences(const db::ManagerDb& db) {
  auto preferences = read_composer_preferences(db);
  if (!preferences) return fail(std::move(preferences.error()));
  return serialize_composer_preferences(*preferences);
}

Result<std::string> set_composer_preferences(const db::ManagerDb& db, const ComposerPreferences& preferences) {
  return null_reply(save_composer_preferences(db, preferences));
}

Result<std::string> start_onboarding(const db::ManagerDb& db) { return null_reply(mark_onboarding_in_progress(db)); }

Result<std::string> set_onboarding_completed(const db::ManagerDb& db, bool completed) {
  return null_reply(set_setting(db, kOnboardingCompletedKey, nlohmann::json(completed)));
}

}  // namespace vlm::settings
