/*
 * Gathers language names from the locale environment variables and matches them to a supported
 * code. Gathering keeps the order of preference and leaves the entries as written; matching trims
 * them and cuts them down to the language part.
 */
#include "storage/app_locale/preferred_languages.hpp"

#include <cstdlib>

#include "core/util/ascii_text.hpp"
#include "storage/app_locale/supported_locales.hpp"

namespace vlm::app_locale {
namespace {

constexpr std::array<std::string_view, 3> kMessagesLocaleVariables{"LC_ALL", "LC_MESSAGES", "LANG"};

// The locales that name no language at all.
bool names_no_language(std::string_view entry) {
  // The encoding and modifier are cut off first, so "C.UTF-8" counts as "C".
  const auto primary = entry.substr(0, entry.find_first_of(".@"));
  return primary.empty() || primary == "C" || primary == "POSIX";
}

std::string_view trim_white(std::string_view text) {
  constexpr std::string_view kWhite = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(kWhite);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kWhite);
  return text.substr(first, last - first + 1);
}

}  // namespace

std::vector<std::string> preferred_languages_from(const EnvironmentLookup& lookup) {
  std::vector<std::string> out;
  auto add = [&](std::string_view entry) {
    if (!names_no_language(entry)) out.emplace_back(entry);
  };
  if (auto list = lookup("LANGUAGE")) {
    std::string_view rest(*list);
    while (true) {
      const auto colon = rest.find(':');
      // The entry is added before the test for the last colon, so the final one is not lost:
      // "de::fr" gives "de" and "fr", the empty middle being dropped by `add`.
      add(rest.substr(0, colon));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  for (auto name : kMessagesLocaleVariables) {
    auto value = lookup(name);
    if (value && !value->empty()) {
      add(*value);
      // The first variable with a value ends the search even when `add` rejects it: LC_ALL=C hides
      // LANG=de_DE.
      break;
    }
  }
  return out;
}

std::vector<std::string> system_preferred_languages() {
  return preferred_languages_from([](std::string_view name) -> std::optional<std::string> {
    // `getenv` needs a terminated string, which a string_view does not promise.
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  });
}

std::optional<std::string_view> match_preferred_language(const std::vector<std::string>& preferred) {
  for (const auto& language : preferred) {
    const auto trimmed = trim_white(language);
    // "pt_PT.UTF-8" is cut to "pt", which equals the subtag of "pt-BR", so the region plays no
    // part in the match.
    const auto primary = trimmed.substr(0, trimmed.find_first_of("-.@_"));
    for (const auto& locale : kSupportedLocales) {
      const auto subtag = locale.code.substr(0, locale.code.find('-'));
      if (util::equal_ignoring_ascii_case(primary, subtag)) return locale.code;
    }
  }
  return std::nullopt;
}

}  // namespace vlm::app_locale
