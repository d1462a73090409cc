/*
 * Settles which locale applies and keeps the user's choice in the settings table. Reads turn the
 * stored JSON text into a choice or none, and resolving then falls back to the desktop's languages
 * and the default. Saving checks the code first and resolves the same way, so its reply agrees
 * with a later read as long as the environment stays the same. The migration works on the raw rows
 * and resolves nothing.
 */
#include "storage/app_locale/app_locale.hpp"

#include "core/json/record.hpp"
#include "storage/app_locale/preferred_languages.hpp"
#include "storage/app_locale/supported_locales.hpp"
#include "storage/settings/settings_keys.hpp"
#include "storage/settings/settings_store.hpp"

namespace vlm::app_locale {
namespace {

constexpr std::string_view kCopyOldLocaleSql = "INSERT OR IGNORE INTO settings(key,value) VALUES(?1,?2)";

// A stored row counts as a choice only when it is a JSON string naming a supported code.
std::optional<std::string> choice_from_row(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto code = json::read<std::string>(*text);
  if (!code || !is_supported_app_locale(*code)) return std::nullopt;
  return std::move(*code);
}

}  // namespace

AppLocaleState resolve_app_locale(const std::optional<std::string>& choice, const std::vector<std::string>& preferred) {
  // The choice is taken as it is, so callers must have checked it against the supported codes.
  if (choice) return AppLocaleState{choice, *choice};
  const auto matched = match_preferred_language(preferred);
  // With no choice, {"fr_CA.UTF-8"} gives "fr", while {"sv_SE"} matches nothing and gives "en";
  // `locale` stays empty in both cases.
  return AppLocaleState{std::nullopt, std::string(matched.value_or(kDefaultAppLocale))};
}

AppLocaleState resolve_app_locale(const std::optional<std::string>& choice) {
  // With a choice the environment is not read at all.
  if (choice) return AppLocaleState{choice, *choice};
  return resolve_app_locale(choice, system_preferred_languages());
}

std::string read_app_locale(db::Connection& conn) {
  auto text = settings::read_setting_value(conn, settings::kAppLocaleKey);
  // The locale only picks the language of a few texts: a failed read must not stop the work.
  const auto choice = text ? choice_from_row(*text) : std::nullopt;
  return resolve_app_locale(choice).effective_locale;
}

std::string read_app_locale_locked(const db::ManagerDb& db) {
  auto guard = db.lock();
  return read_app_locale(guard.conn());
}

Result<AppLocaleState> read_app_locale_state(const db::ManagerDb& db) {
  std::optional<std::string> text;
  {
    auto guard = db.lock();
    auto stored = settings::read_setting_value(guard.conn(), settings::kAppLocaleKey);
    if (!stored) return fail(std::move(stored.error()));
    text = std::move(*stored);
  }
  // The database lock ended with the block above, so parsing and the environment lookup do not
  // hold up other users of the database.
  return resolve_app_locale(choice_from_row(text));
}

Result<AppLocaleState> save_app_locale(const db::ManagerDb& db, const std::optional<std::string>& choice) {
  if (choice && !is_supported_app_locale(*choice)) {
    return fail(AppError::invalid(std::string(kUnsupportedLocaleText)));
  }
  {
    auto guard = db.lock();
    // Clearing the choice writes a JSON null instead of deleting the row; `choice_from_row` later
    // fails to read it as a string and reports no choice.
    if (auto s = settings::upsert_setting_value(guard.conn(), settings::kAppLocaleKey, json::write(choice)); !s) {
      return fail(std::move(s.error()));
    }
  }
  return resolve_app_locale(choice);
}

Status store_mod_organization_locale(const db::ManagerDb& db, const std::optional<std::string>& choice) {
  auto state = save_app_locale(db, choice);
  if (!state) return fail(std::move(state.error()));
  return {};
}

ModOrganizationLocaleState mod_organization_locale_state(const AppLocaleState& state) {
  ModOrganizationLocaleState out{state.locale, state.effective_locale, {}};
  for (const auto& locale : kSupportedLocales) {
    out.languages.push_back({std::string(locale.code), std::string(locale.native_name)});
  }
  return out;
}

Status migrate_mod_organization_locale(db::Connection& conn) {
  // Copy and deletion share one transaction, because a deletion that lands without its copy would
  // lose the user's choice.
  auto tx = db::begin_transaction(conn);
  if (!tx) return fail(std::move(tx.error()));
  auto old = settings::read_setting_value(conn, settings::kModOrganizationLocaleKey);
  if (!old) return fail(std::move(old.error()));
  // Without an old row there is nothing to move, which is the normal case once the migration has
  // run.
  if (!*old) return tx->commit();
  if (choice_from_row(*old)) {
    // The old text is copied unchanged, since it has just been shown to be a JSON string with a
    // supported code. The insert skips an existing key, so a newer choice survives.
    auto copied = conn.execute(kCopyOldLocaleSql, {settings::kAppLocaleKey, **old});
    if (!copied) return fail(std::move(copied.error()));
  }
  // Reached for unsupported or unreadable old values too, so they are dropped and not examined
  // again at the next open.
  if (auto s = settings::delete_setting_value(conn, settings::kModOrganizationLocaleKey); !s) return s;
  return tx->commit();
}

Status migrate_mod_organization_locale(const db::ManagerDb& db) {
  auto guard = db.lock();
  return migrate_mod_organization_locale(guard.conn());
}

}  // namespace vlm::app_locale
