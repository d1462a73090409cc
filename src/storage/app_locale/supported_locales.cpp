/*
 * Checks a code against the fixed table; "EN" and "pt" are both refused.
 */
#include "storage/app_locale/supported_locales.hpp"

#include <algorithm>

namespace vlm::app_locale {

bool is_supported_app_locale(std::string_view code) {
  return std::ranges::any_of(kSupportedLocales, [&](const SupportedLocale& l) { return l.code == code; });
}

}  // namespace vlm::app_locale
