// The application locale: the user's choice stored under the settings key "app_locale", else the
// desktop's preferred language, else English. Nothing is cached; every reading goes to the table
// and asks the desktop afresh.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/error/app_error.hpp"
#include "core/json/describe.hpp"
#include "storage/db/manager_db.hpp"

namespace vlm::app_locale {

inline constexpr std::string_view kUnsupportedLocaleText = "不支持此应用语言，请从语言列表中选择";

struct AppLocaleState {
  std::optional<std::string> locale;  // the stored choice, when it is a supported code
  std::string effective_locale;       // the choice, else the desktop's match, else "en"

  bool operator==(const AppLocaleState&) const = default;
};

// The reply of the mod organiser's older locale query: the state and the ten locales as
// [code, native name] pairs in list order.
struct ModOrganizationLocaleState {
  std::optional<std::string> locale;
  std::string effective_locale;
  std::vector<std::vector<std::string>> languages;
};

// The state for a choice (a supported code, or none), asking the desktop when there is none.
AppLocaleState resolve_app_locale(const std::optional<std::string>& choice);
// The same against a given list of preferred languages.
AppLocaleState resolve_app_locale(const std::optional<std::string>& choice, const std::vector<std::string>& preferred);

// The effective locale, on a connection whose lock the caller holds. Never fails: a missing,
// unreadable or unsupported row, or a database failure, counts as no choice.
std::string read_app_locale(db::Connection& conn);
// read_app_locale under the lock of `db`.
std::string read_app_locale_locked(const db::ManagerDb& db);

// The whole state; a database failure is a Db error. Takes the lock for the read only.
Result<AppLocaleState> read_app_locale_state(const db::ManagerDb& db);

// Stores a supported code, or null to clear the choice, and returns the new state. A code outside
// the ten is Invalid "不支持此应用语言，请从语言列表中选择" and nothing is written. Takes the lock.
Result<AppLocaleState> save_app_locale(const db::ManagerDb& db, const std::optional<std::string>& choice);
// The organiser's older way to store the same choice.
Status store_mod_organization_locale(const db::ManagerDb& db, const std::optional<std::string>& choice);

ModOrganizationLocaleState mod_organization_locale_state(const AppLocaleState& state);

// Moves the older "mod_organization_locale" row into "app_locale" (an existing "app_locale" row
// wins; an unsupported code is not copied) and deletes it, in one transaction. Run at every open
// of manager.db, after the schema steps; the caller holds the lock of `conn`.
Status migrate_mod_organization_locale(db::Connection& conn);
// The same under the lock of `db`.
Status migrate_mod_organization_locale(const db::ManagerDb& db);

}  // namespace vlm::app_locale

template <>
struct vlm::json::Record<vlm::app_locale::AppLocaleState> {
  using T = vlm::app_locale::AppLocaleState;
  static constexpr std::string_view name = "AppLocaleState";
  static constexpr auto fields = std::tuple{field("locale", &T::locale), field("effective_locale", &T::effective_locale)};
};

template <>
struct vlm::json::Record<vlm::app_locale::ModOrganizationLocaleState> {
  using T = vlm::app_locale::ModOrganizationLocaleState;
  static constexpr std::string_view name = "ModOrganizationLocaleState";
  static constexpr auto fields = std::tuple{field("locale", &T::locale), field("effective_locale", &T::effective_locale),
                                            field("languages", &T::languages)};
};
