/*
 * Wraps the locale functions as commands: each passes an error on unchanged and otherwise writes
 * the result as JSON text. The organiser's two commands work on the same stored choice as the
 * other two, so a change through either pair shows in both.
 */
#include "storage/app_locale/locale_commands.hpp"

#include "core/json/record.hpp"
#include "storage/app_locale/app_locale.hpp"

namespace vlm::app_locale {

Result<std::string> get_app_locale(const db::ManagerDb& db) {
  auto state = read_app_locale_state(db);
  if (!state) return fail(std::move(state.error()));
  return json::write(*state);
}

Result<std::string> set_app_locale(const db::ManagerDb& db, const std::optional<std::string>& locale) {
  auto state = save_app_locale(db, locale);
  if (!state) return fail(std::move(state.error()));
  return json::write(*state);
}

Result<std::string> set_mod_organization_locale(const db::ManagerDb& db, const std::optional<std::string>& locale) {
  if (auto s = store_mod_organization_locale(db, locale); !s) return fail(std::move(s.error()));
  // This is the JSON text for null, a successful reply with no content.
  return std::string("null");
}

Result<std::string> get_mod_organization_locale(const db::ManagerDb& db) {
  auto state = read_app_locale_state(db);
  if (!state) return fail(std::move(state.error()));
  return json::write(mod_organization_locale_state(*state));
}

}  // namespace vlm::app_locale
