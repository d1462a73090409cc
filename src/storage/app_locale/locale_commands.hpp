// Bodies of the front-end commands that read and change the application locale, including the mod
// organiser's two older aliases. Each answers the compact JSON text of its reply or the AppError
// whose object the dispatcher sends back. `locale` absent or null means no choice.
#pragma once

#include <optional>
#include <string>

#include "core/error/app_error.hpp"
#include "storage/db/manager_db.hpp"

namespace vlm::app_locale {

// get_app_locale: {"locale","effective_locale"}.
Result<std::string> get_app_locale(const db::ManagerDb& db);
// set_app_locale: stores the choice and answers the new {"locale","effective_locale"}.
Result<std::string> set_app_locale(const db::ManagerDb& db, const std::optional<std::string>& locale);
// set_mod_organization_locale: stores the choice as set_app_locale does and answers null.
Result<std::string> set_mod_organization_locale(const db::ManagerDb& db, const std::optional<std::string>& locale);
// get_mod_organization_locale: {"locale","effective_locale","languages"}.
Result<std::string> get_mod_organization_locale(const db::ManagerDb& db);

}  // namespace vlm::app_locale
