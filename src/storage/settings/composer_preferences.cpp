#include "storage/settings/composer_preferences.hpp"

#include "core/json/record.hpp"
#include "core/util/text_checks.hpp"
#include "storage/settings/app_settings.hpp"
#include "storage/settings/permission_mode.hpp"
#include "storage/settings/settings_keys.hpp"
#include "storage/settings/settings_store.hpp"

namespace vlm::settings {

std::string serialize_composer_preferences(const ComposerPreferences& preferences) { return json::write(preferences); }

Result<ComposerPreferences> read_composer_preferences_text(std::string_view text) {
  return json::read_record<ComposerPreferences>(text);
}

Status save_composer_preferences(const db::ManagerDb& db, const ComposerPreferences& preferences) {
  if (preferences.model && !util::is_valid_identifier_text(*preferences.model)) {
    return fail(AppError::invalid(std::string(kInvalidModelNameText)));
  }
  if (preferences.permission_mode) {
    if (auto s = check_permission_mode_value(*preferences.permission_mode); !s) return s;
  }
  const auto text = serialize_composer_preferences(preferences);
  auto guard = db.lock();
  return upsert_setting_value(guard.conn(), kComposerPreferencesKey, text);
}

Result<ComposerPreferences> read_composer_preferences(const db::ManagerDb& db) {
  std::optional<std::string> text;
  {
    auto guard = db.lock();
    auto stored = read_setting_value(guard.conn(), kComposerPreferencesKey);
    if (!stored) return fail(std::move(stored.error()));
    text = std::move(*stored);
  }
  if (!text) return ComposerPreferences{};
  // Remembered choices are a convenience: a text that no longer reads is forgotten, not reported.
  auto read = json::read<ComposerPreferences>(*text);
  if (!read) return ComposerPreferences{};
  ComposerPreferences preferences = std::move(*read);
  if (preferences.model && !util::is_valid_identifier_text(*preferences.model)) preferences.model.reset();
  if (preferences.permission_mode && !check_permission_mode_value(*preferences.permission_mode)) {
    preferences.permission_mode.reset();
  }
  return preferences;
}

}  // namespace vlm::settings
