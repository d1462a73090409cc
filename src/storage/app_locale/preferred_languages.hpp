// The desktop's preferred display languages and their match against the supported locales.
// Reads the process environment; touches nothing else.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vlm::app_locale {

// Looks up one environment variable; none when it is unset.
using EnvironmentLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The user's preferred languages in the order the desktop gives them: the entries of LANGUAGE
// (a colon-separated list), then the language of messages (the first of LC_ALL, LC_MESSAGES and
// LANG that is set and not empty). Empty entries and the "C" and "POSIX" locales are left out.
std::vector<std::string> preferred_languages_from(const EnvironmentLookup& lookup);
// The same, read from this process's environment.
std::vector<std::string> system_preferred_languages();

// The first supported locale code whose primary subtag matches the primary part of a preferred
// language (the text before the first "-", ".", "@" or "_", compared without regard to ASCII
// case), in the order of the preferred languages; none when nothing matches.
std::optional<std::string_view> match_preferred_language(const std::vector<std::string>& preferred);

}  // namespace vlm::app_locale
