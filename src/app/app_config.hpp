// The configuration compiled into the program: identity, the window "main", the two content
// security policies, the updater settings and the package information. Pure.
#pragma once

#include <string>
#include <string_view>

#include "shell/config.hpp"
#include "storage/location/storage_location.hpp"

namespace vlm::app {

inline constexpr const char* kProductName = "Velmora";
inline constexpr const char* kAppVersion = "1.0.1";
// The fixed application folder carries the same name.
inline constexpr const char* kAppIdentifier = storage_location::kAppIdentifier.data();
inline constexpr const char* kMainWindowLabel = "main";
inline constexpr int kMainWindowWidth = 1440;
inline constexpr int kMainWindowHeight = 920;
inline constexpr int kMainWindowMinWidth = 1024;
inline constexpr int kMainWindowMinHeight = 680;
inline constexpr int kDevServerPort = 1420;

shell::AppConfig app_config();
// The plug-in settings: the updater's section when the build names both the release manifest's
// address and the release signing key, else none.
std::string updater_plugins_json(std::string_view manifest_address, std::string_view public_key);
shell::PackageInfo package_info();

shell::ContentSecurityPolicy production_csp();
shell::ContentSecurityPolicy development_csp();

}  // namespace vlm::app
