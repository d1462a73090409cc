#include "app/app_config.hpp"

#include <nlohmann/json.hpp>

namespace vlm::app {
namespace {

// The shell's command channel and file-serving protocol, as the policy names them.
constexpr const char* kIpcSources = "ipc: http://ipc.localhost https://ipc.localhost";
constexpr const char* kAssetSources = "asset: http://asset.localhost";

constexpr const char* kUpdateManifest = "https://github.com/marrowick/velmora/releases/latest/download/latest.json";
// The public half of the release signing key (a minisign public-key file, base64).
constexpr const char* kUpdatePublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXk6IDQ2QzkzRjFCRUFDRkQzNzEKUldSeDA4L3FHei9KUmpKZnF4TkVURkdwZk15cTRpTkNCQjYwUzlTMGJ6ZFRZRGc0SUxpVUVwcXQK";

}  // namespace

shell::ContentSecurityPolicy production_csp() {
  return {
      {"base-uri", "'none'"},
      {"connect-src", std::string("'self' ") + kIpcSources},
      {"default-src", "'self'"},
      {"font-src", "'self'"},
      {"form-action", "'none'"},
      {"frame-src", "'none'"},
      {"img-src", std::string("'self' ") + kAssetSources + " https: data: blob:"},
      {"object-src", "'none'"},
      {"script-src", "'self'"},
      {"style-src", "'self' 'unsafe-inline'"},
  };
}

shell::ContentSecurityPolicy development_csp() {
  return {
      {"base-uri", "'none'"},
      {"connect-src", std::string("'self' ") + kIpcSources + " ws:"},
      {"default-src", "'self'"},
      {"form-action", "'none'"},
      {"frame-src", "'none'"},
      {"img-src", "'self' https: data: blob:"},
      {"object-src", "'none'"},
      {"script-src", "'self' 'unsafe-inline'"},
      {"style-src", "'self' 'unsafe-inline'"},
  };
}

shell::AppConfig app_config() {
  shell::AppConfig config;
  config.product_name = kProductName;
  config.version = kAppVersion;
  config.identifier = kAppIdentifier;

  shell::WindowConfig main;
  main.label = kMainWindowLabel;
  main.url = "index.html";
  main.title = kProductName;
  main.width = kMainWindowWidth;
  main.height = kMainWindowHeight;
  main.min_width = kMainWindowMinWidth;
  main.min_height = kMainWindowMinHeight;
  main.resizable = true;
  main.visible = true;
  main.focus = true;
  main.decorations = true;
  main.drag_drop_enabled = false;  // the page reorders rows by dragging itself
  main.zoom_hotkeys_enabled = false;
  config.windows.push_back(main);

  config.production_csp = production_csp();
  config.development_csp = development_csp();
  config.dev_url = "http://localhost:" + std::to_string(kDevServerPort);
  config.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                  "icons/icon.ico"};
  nlohmann::json plugins = {
      {"updater",
       {{"endpoints", {kUpdateManifest}}, {"pubkey", kUpdatePublicKey}, {"signedVersionRequired", true}}}};
  config.plugins_json = plugins.dump();
  return config;
}

shell::PackageInfo package_info() {
  return {kProductName, kAppVersion, "Velmora", "Agent-driven cross-platform game mod manager", "velmora"};
}

}  // namespace vlm::app
