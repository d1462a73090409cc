// What the shell is built from: the compiled configuration, the embedded front end and the
// permission table, handed over once before the event loop starts. Plain data.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "shell/acl.hpp"
#include "shell/assets.hpp"
#include "shell/csp.hpp"

namespace vlm::shell {

struct WindowConfig {
  std::string label;
  std::string url;  // a path of the front end, e.g. "index.html"
  std::string title;
  int width = 0;  // inner size
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  bool resizable = true;
  bool visible = true;
  bool focus = true;
  bool decorations = true;
  bool maximized = false;
  bool fullscreen = false;
  bool always_on_top = false;
  bool drag_drop_enabled = false;  // the shell's own handling of dropped files
  bool zoom_hotkeys_enabled = false;
  bool incognito = false;
  bool create = true;
};

struct PackageInfo {
  std::string name;
  std::string version;
  std::string authors;
  std::string description;
  std::string crate_name;
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowConfig> windows;
  ContentSecurityPolicy production_csp;
  ContentSecurityPolicy development_csp;
  std::optional<std::string> dev_url;
  // Development builds load the front end from `dev_url` under the development policy.
  bool use_dev_server = false;
  std::vector<std::string> icons;
  std::string plugins_json;  // plug-in settings, e.g. {"updater": {...}}
};

struct Context {
  AppConfig config;
  FrontEndAssets assets;
  CommandPermissionTable permissions;
  PackageInfo package;
};

}  // namespace vlm::shell
