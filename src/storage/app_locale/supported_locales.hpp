// The ten application locales the program speaks, in the order the language list shows them.
#pragma once

#include <array>
#include <string_view>

namespace vlm::app_locale {

struct SupportedLocale {
  std::string_view code;
  std::string_view native_name;
};

inline constexpr std::array<SupportedLocale, 10> kSupportedLocales{{
    {"zh-CN", "简体中文"},
    {"en", "English"},
    {"ja", "日本語"},
    {"ko", "한국어"},
    {"de", "Deutsch"},
    {"fr", "Français"},
    {"es", "Español"},
    {"pt-BR", "Português (Brasil)"},
    {"ru", "Русский"},
    {"it", "Italiano"},
}};

inline constexpr std::string_view kDefaultAppLocale = "en";

// True exactly when `code` is one of the ten codes, letter case included.
bool is_supported_app_locale(std::string_view code);

}  // namespace vlm::app_locale
