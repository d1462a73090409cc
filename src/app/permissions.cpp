/*
 * Turns two constant lists of plug-in commands into the lookup table that the shell checks page
 * calls against. Each command becomes a key made of its plug-in and name, holding one grant
 * limited to local content in the window "main". The opener's URL patterns go in separately as a
 * scope. The lists add up to 92 core commands and 6 extra ones, which matches
 * kAllowedPluginCommandCount in the header; a change to either list must keep that number in step.
 */
#include "app/permissions.hpp"

#include <initializer_list>
#include <string>

namespace vlm::app {
namespace {

// The initializer_list does not own its strings' array. That works for the constants below because
// their arrays live as long as they do; a set filled from a temporary list would be left dangling.
struct PermissionSet {
  const char* plugin;
  std::initializer_list<const char*> commands;
};

// The default sets of the nine built-in facilities.
const PermissionSet kCoreDefaults[] = {
    {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
    {"event", {"emit", "emit_to", "listen", "unlisten"}},
    {"window", {"activity_name",      "available_monitors", "current_monitor", "cursor_position",
                "get_all_windows",    "inner_position",     "inner_size",      "internal_toggle_maximize",
                "is_always_on_top",   "is_closable",        "is_decorated",    "is_enabled",
                "is_focused",         "is_fullscreen",      "is_maximizable",  "is_maximized",
                "is_minimizable",     "is_minimized",       "is_resizable",    "is_visible",
                "monitor_from_point", "outer_position",     "outer_size",      "primary_monitor",
                "scale_factor",       "scene_identifier",   "theme",           "title"}},
    {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
    {"app",
     {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "supports_multiple_windows",
      kShellVersionCommand, "version"}},
    {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
    {"resources", {"close"}},
    {"menu",
     {"append",
      "create_default",
      "get",
      "insert",
      "is_checked",
      "is_enabled",
      "items",
      "new",
      "popup",
      "prepend",
      "remove",
      "remove_at",
      "set_accelerator",
      "set_as_app_menu",
      "set_as_help_menu_for_nsapp",
      "set_as_window_menu",
      "set_as_windows_menu_for_nsapp",
      "set_checked",
      "set_enabled",
      "set_icon",
      "set_text",
      "text"}},
    {"tray",
     {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template", "set_menu",
      "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
};

// Granted beyond the core defaults: window dragging, and the dialog and opener default sets.
const PermissionSet kExtraGrants[] = {
    {"window", {"start_dragging"}},
    {"dialog", {"message", "save", "open"}},
    {"opener", {"open_url", "reveal_item_in_dir"}},
};

// An empty grant list is filled with exactly this value, so widening the pattern here would open
// every listed command to further windows.
shell::CommandGrant main_window_grant() {
  shell::CommandGrant grant;
  grant.context = shell::GrantContextKind::Local;
  grant.window_patterns = {"main"};
  return grant;
}

// Wraps the pattern in a map with one key: "tel:*" becomes {"url": "tel:*"}.
shell::ScopeValue url_entry(const char* pattern) {
  return shell::ScopeValue{shell::ScopeValue::Map{{"url", shell::ScopeValue{std::string(pattern)}}}};
}

}  // namespace

shell::CommandPermissionTable command_permission_table() {
  shell::CommandPermissionTable table;
  auto grant_all = [&](const PermissionSet& set) {
    for (const char* command : set.commands) {
      // Plug-in "window" with "start_dragging" gives the key "plugin:window|start_dragging". The
      // lookup creates the entry when it is new.
      auto& grants = table.allowed_commands["plugin:" + std::string(set.plugin) + "|" + command];
      // A command named in both lists still ends up with a single grant.
      if (grants.empty()) grants.push_back(main_window_grant());
    }
  };
  for (const auto& set : kCoreDefaults) grant_all(set);
  // The second "window" set adds to the first, since entries are kept per command and not per
  // plug-in.
  for (const auto& set : kExtraGrants) grant_all(set);
  // The opener's default URL permission grants no command, only this scope.
  table.global_scopes["opener"].allow = {url_entry("mailto:*"), url_entry("tel:*"), url_entry("http://*"),
                                         url_entry("https://*")};
  // The table holds only "plugin:" keys, so the application's own commands are not checked against
  // it.
  table.check_application_commands = false;
  return table;
}

}  // namespace vlm::app
