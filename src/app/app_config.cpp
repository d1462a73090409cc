/*
 * Assembles the fixed settings the shell starts from, reading nothing from disk or the
 * environment. app_config() is the entry point: it fills in the identity and the single window,
 * then calls the two policy builders and updater_plugins_json(). The updater section travels as
 * JSON text in plugins_json, which register_updater reads back to decide whether updates are
 * possible. Its address and key enter as macros, so changing them takes a rebuild.
 */
#include "app/app_config.hpp"

#include <nlohmann/json.hpp>

// The release manifest's address and the public half of the release signing key (a minisign
// public-key file, base64) are build settings; a build without them has no signed updates.
#ifndef VLM_UPDATE_ENDPOINT
#define VLM_UPDATE_ENDPOINT ""
#endif
#ifndef VLM_UPDATE_PUBLIC_KEY
#define VLM_UPDATE_PUBLIC_KEY ""
#endif

namespace vlm::app {
namespace {

// The shell's command channel and file-serving protocol, as the policy names them.
constexpr const char* kIpcSources = "ipc: http://ipc.localhost https://ipc.localhost";
constexpr const char* kAssetSources = "asset: http://asset.localhost";

}  // namespace

// Both values are needed together, so one empty argument drops the whole section. For address A
// and key K the text is {"updater":{"endpoints":["A"],"pubkey":"K","signedVersionRequired":true}},
// with the single address wrapped in an array.
std::string updater_plugins_json(std::string_view manifest_address, std::string_view public_key) {
  if (manifest_address.empty() || public_key.empty()) return "{}";
  const nlohmann::json plugins = {
      {"updater",
       {{"endpoints", nlohmann::json::array({manifest_address})}, {"pubkey", public_key}, {"signedVersionRequired", true}}}};
  return plugins.dump();
}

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

// Compared with production, connect-src gains "ws:" and script-src gains 'unsafe-inline'; img-src
// lacks the asset sources, and font-src is absent, so fonts fall back to default-src. The two
// lists share only kIpcSources: any other source needed in both must be added to each.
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
  config.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico"};
  config.plugins_json = updater_plugins_json(VLM_UPDATE_ENDPOINT, VLM_UPDATE_PUBLIC_KEY);
  return config;
}

shell::PackageInfo package_info() {
  return {kProductName, kAppVersion, "Velmora", "Agent-driven cross-platform game mod manager", "velmora"};
}

}  // namespace vlm::app
