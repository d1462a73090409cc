/*
 * Pins the command permission table, the window settings and the content security policies, so
 * that a change to a pinned value fails a test. The table is checked first as data, grant by
 * grant, and then through resolve_command_access and opener_scope_allows, which decide from it.
 * Window and policy values are compared directly. Each test fetches its own copy of what it
 * checks, so the tests can run in any order.
 */
#include "app/permissions.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/app_config.hpp"
#include "shell/plugins.hpp"

namespace vlm::app {
namespace {

// The same origin serves all access cases, so their outcomes differ by command and window alone.
const shell::CallOrigin kOwnPage{true, "vlm://localhost/index.html"};

// The total and the counts per plugin are checked together: the counts below add up to 98, so
// moving a command from one plugin to another shows even though the total stays the same.
TEST(CommandPermissionTable, Allows98CommandsEachToTheMainWindowOnly) {
  const auto table = command_permission_table();
  EXPECT_EQ(table.allowed_commands.size(), kAllowedPluginCommandCount);
  EXPECT_TRUE(table.denied_commands.empty());
  EXPECT_TRUE(table.command_scopes.empty());
  EXPECT_FALSE(table.check_application_commands);
  std::map<std::string, int> per_plugin;
  for (const auto& [key, grants] : table.allowed_commands) {
    // Fatal, because grants[0] is read next and an empty list has no such element.
    ASSERT_EQ(grants.size(), 1u) << key;
    EXPECT_EQ(grants[0].context, shell::GrantContextKind::Local);
    EXPECT_EQ(grants[0].window_patterns, std::vector<std::string>{"main"});
    EXPECT_TRUE(grants[0].webview_patterns.empty());
    EXPECT_FALSE(grants[0].scope_id);
    // The key "plugin:window|start_dragging" counts towards "window". The result is dereferenced
    // unchecked, so the keys must have this form.
    ++per_plugin[shell::parse_plugin_command(key)->plugin];
  }
  EXPECT_EQ(per_plugin, (std::map<std::string, int>{{"app", 8},
                                                    {"dialog", 3},
                                                    {"event", 4},
                                                    {"image", 5},
                                                    {"menu", 22},
                                                    {"opener", 2},
                                                    {"path", 8},
                                                    {"resources", 1},
                                                    {"tray", 12},
                                                    {"webview", 4},
                                                    {"window", 29}}));
}

struct AccessCase {
  std::string name;
  std::string command;
  std::string window;
  bool admitted;
};

class PluginCommandAccess : public ::testing::TestWithParam<AccessCase> {};

TEST_P(PluginCommandAccess, FollowsTheTable) {
  const auto table = command_permission_table();
  const auto& c = GetParam();
  EXPECT_EQ(shell::resolve_command_access(table, c.command, c.window, c.window, kOwnPage).has_value(), c.admitted)
      << c.command << " from " << c.window;
}

// The refusals differ in kind: a command missing from a plugin that has others (window|set_title),
// a granted command from another window (is_decorated from "settings"), a plugin named without a
// command, and plugins with no entry at all, such as store.
INSTANTIATE_TEST_SUITE_P(
    Commands, PluginCommandAccess,
    ::testing::Values(AccessCase{"WindowStartDragging", "plugin:window|start_dragging", "main", true},
                      AccessCase{"WindowIsDecorated", "plugin:window|is_decorated", "main", true},
                      AccessCase{"WindowInternalToggleMaximize", "plugin:window|internal_toggle_maximize", "main", true},
                      AccessCase{"WindowSetTitleRefused", "plugin:window|set_title", "main", false},
                      AccessCase{"WindowMinimizeRefused", "plugin:window|minimize", "main", false},
                      AccessCase{"WindowMaximizeRefused", "plugin:window|maximize", "main", false},
                      AccessCase{"WindowCloseRefused", "plugin:window|close", "main", false},
                      AccessCase{"IsDecoratedFromOtherWindowRefused", "plugin:window|is_decorated", "settings", false},
                      AccessCase{"EventListen", "plugin:event|listen", "main", true},
                      AccessCase{"OpenerOpenUrl", "plugin:opener|open_url", "main", true},
                      AccessCase{"OpenerOpenPathRefused", "plugin:opener|open_path", "main", false},
                      AccessCase{"DialogOpen", "plugin:dialog|open", "main", true},
                      AccessCase{"DialogMessage", "plugin:dialog|message", "main", true},
                      AccessCase{"PluginWithoutCommandRefused", "plugin:dialog", "main", false},
                      AccessCase{"DialogAskRefused", "plugin:dialog|ask", "main", false},
                      AccessCase{"NotificationRefused", "plugin:notification|notify", "main", false},
                      AccessCase{"StoreRefused", "plugin:store|set", "main", false},
                      AccessCase{"UpdaterRefused", "plugin:updater|check", "main", false}),
    [](const ::testing::TestParamInfo<AccessCase>& info) { return info.param.name; });

// Complements the access cases: open_url is granted as a command, and this scope then limits the
// addresses it takes. A local file is refused both as a file: address and as a bare path.
TEST(OpenerScope, OpensOnlyWebMailAndPhoneAddresses) {
  const auto table = command_permission_table();
  EXPECT_TRUE(shell::opener_scope_allows(table, "https://example.org/mods?page=2"));
  EXPECT_TRUE(shell::opener_scope_allows(table, "mailto:someone@example.org"));
  EXPECT_FALSE(shell::opener_scope_allows(table, "file:///home/user"));
  EXPECT_FALSE(shell::opener_scope_allows(table, "/home/user/mods"));
}

TEST(AppConfig, HasOneMainWindowOfTheConfiguredSize) {
  const auto config = app_config();
  // Fatal, because windows[0] is read next.
  ASSERT_EQ(config.windows.size(), 1u);
  const auto& w = config.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.title, "Velmora");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ((std::pair{w.width, w.height}), (std::pair{1440, 920}));
  EXPECT_EQ((std::pair{w.min_width, w.min_height}), (std::pair{1024, 680}));
  EXPECT_FALSE(w.drag_drop_enabled);
  EXPECT_EQ(config.identifier, "com.marrowick.vlm");
  EXPECT_EQ(config.version, "1.0.1");
}

// The directives go into a map so they can be looked up by name whatever their order, and at()
// throws on a missing one, which fails the test.
TEST(AppConfig, ProductionPolicyKeepsScriptsToTheOwnOrigin) {
  std::map<std::string, std::string> directives;
  for (const auto& d : production_csp()) directives[d.name] = d.sources;
  EXPECT_EQ(directives.at("script-src"), "'self'");
  EXPECT_EQ(directives.at("style-src"), "'self' 'unsafe-inline'");
  EXPECT_EQ(directives.at("object-src"), "'none'");
  // Matched by its ending alone, so sources listed before these may change without failing the
  // test; connect-src below is matched by its beginning.
  EXPECT_THAT(directives.at("img-src"), ::testing::EndsWith("https: data: blob:"));
  EXPECT_THAT(directives.at("connect-src"), ::testing::StartsWith("'self' "));
  std::map<std::string, std::string> dev;
  for (const auto& d : development_csp()) dev[d.name] = d.sources;
  // The development policy differs in leaving out font-src and in ending connect-src with the
  // plain WebSocket scheme.
  EXPECT_FALSE(dev.contains("font-src"));
  EXPECT_THAT(dev.at("connect-src"), ::testing::EndsWith(" ws:"));
}

TEST(AppConfig, UpdaterPublicKeyIsAMinisignKeyFile) {
  const auto config = app_config();
  EXPECT_THAT(config.plugins_json, ::testing::HasSubstr("\"pubkey\":\""));
  // The searched text "pubkey":" is 10 characters long, so start is the first character of the
  // value. The next quote after it ends the key.
  const auto start = config.plugins_json.find("\"pubkey\":\"") + 10;
  const auto key = config.plugins_json.substr(start, config.plugins_json.find('"', start) - start);
  EXPECT_EQ(key.size(), 152u);
}

}  // namespace
}  // namespace vlm::app
