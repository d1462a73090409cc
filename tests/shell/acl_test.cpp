/*
 * Checks the decision whether a page may run a command, together with the neighbouring checks on
 * URLs to open and paths to reveal. Tests fill a CommandPermissionTable by hand, keyed by the full
 * command text, and ask resolve_command_access about a window, a webview and a call origin. The
 * opener scope uses the same table type but its own allow and deny lists of URL patterns.
 */
#include "shell/acl.hpp"

#include <gtest/gtest.h>

#include "shell/plugins.hpp"

namespace vlm::shell {
namespace {

// The key must be the whole command text, such as "plugin:window|minimize", as the lookup is by
// that text. Indexing creates the empty grant list on first use, so the table ends up with one key
// holding one grant.
CommandPermissionTable table_with(std::string key, CommandGrant grant) {
  CommandPermissionTable table;
  table.allowed_commands[std::move(key)].push_back(std::move(grant));
  return table;
}

// Leaves the context at its default, which covers local pages only: the same grant refuses kRemote
// below.
CommandGrant main_grant() {
  CommandGrant grant;
  grant.window_patterns = {"main"};
  return grant;
}

// The flag separates local from remote content; the URL is what a remote grant's pattern is
// matched against.
const CallOrigin kLocal{true, "vlm://localhost/index.html"};
const CallOrigin kRemote{false, "https://example.org/"};

// Text after a second bar is dropped, so "minimize|x" gives "minimize". A missing bar still
// parses, with an empty command, while text without the "plugin:" prefix gives no result at all.
TEST(ParsePluginCommand, SplitsPluginAndCommandAtTheBars) {
  auto parsed = parse_plugin_command("plugin:window|minimize|x");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->plugin, "window");
  EXPECT_EQ(parsed->command, "minimize");
  auto bare = parse_plugin_command("plugin:dialog");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->plugin, "dialog");
  EXPECT_EQ(bare->command, "");
  EXPECT_FALSE(parse_plugin_command("get_bootstrap_state"));
  EXPECT_FALSE(parse_plugin_command("plugin"));
}

TEST(CommandIsChecked, PluginCommandsAlwaysAppCommandsOnlyFromOutside) {
  CommandPermissionTable table;
  EXPECT_TRUE(command_is_checked(table, "plugin:event|listen", kLocal));
  EXPECT_FALSE(command_is_checked(table, "get_bootstrap_state", kLocal));
  EXPECT_TRUE(command_is_checked(table, "get_bootstrap_state", kRemote));
  table.check_application_commands = true;
  EXPECT_TRUE(command_is_checked(table, "get_bootstrap_state", kLocal));
}

// Each refusal changes one thing in the admitted call: the window, the origin, the command, and
// last the command part left out, which must not count as a grant for the whole plugin.
TEST(ResolveCommandAccess, AdmitsOnlyTheGrantedWindowFromLocalContent) {
  auto table = table_with("plugin:window|is_decorated", main_grant());
  EXPECT_TRUE(resolve_command_access(table, "plugin:window|is_decorated", "main", "main", kLocal));
  EXPECT_FALSE(resolve_command_access(table, "plugin:window|is_decorated", "other", "main", kLocal));
  EXPECT_FALSE(resolve_command_access(table, "plugin:window|is_decorated", "main", "main", kRemote));
  EXPECT_FALSE(resolve_command_access(table, "plugin:window|minimize", "main", "main", kLocal));
  EXPECT_FALSE(resolve_command_access(table, "plugin:window", "main", "main", kLocal));
}

// The grant has no window patterns, so window "x" is admitted through its webview "panel-1" alone.
TEST(ResolveCommandAccess, WebviewPatternAdmitsAnyWindowAndDenialWins) {
  CommandGrant grant;
  grant.webview_patterns = {"panel-*"};
  auto table = table_with("plugin:event|emit", grant);
  EXPECT_TRUE(resolve_command_access(table, "plugin:event|emit", "x", "panel-1", kLocal));
  EXPECT_FALSE(resolve_command_access(table, "plugin:event|emit", "x", "other", kLocal));
  // This denial holds no patterns and still overrides the matching grant: a denial does not need
  // to match the window or webview to apply.
  table.denied_commands["plugin:event|emit"].push_back(CommandGrant{});
  EXPECT_FALSE(resolve_command_access(table, "plugin:event|emit", "x", "panel-1", kLocal));
}

// A remote grant does not extend to local pages: kLocal is refused although the window pattern "*"
// matches.
TEST(ResolveCommandAccess, RemoteGrantMatchesThePageUrl) {
  CommandGrant grant;
  grant.context = GrantContextKind::Remote;
  grant.remote_url_pattern = "https://example.org/*";
  grant.window_patterns = {"*"};
  auto table = table_with("plugin:event|emit", grant);
  EXPECT_TRUE(resolve_command_access(table, "plugin:event|emit", "main", "main", kRemote));
  EXPECT_FALSE(resolve_command_access(table, "plugin:event|emit", "main", "main", kLocal));
}

TEST(AclRefusal, NamesTheCommand) {
  EXPECT_EQ(acl_refusal("plugin:window|minimize"), "Command plugin:window|minimize not allowed by ACL");
}

// The pattern must cover the whole text and case counts. In "aXbYbZc" the last star can take "Z"
// or "YbZ" before the final "c"; without that "c" no split works.
TEST(WildcardMatch, StarSpansAnythingIncludingSlashes) {
  EXPECT_TRUE(wildcard_match("https://*", "https://a/b/c?d"));
  EXPECT_TRUE(wildcard_match("main", "main"));
  EXPECT_FALSE(wildcard_match("main", "main2"));
  EXPECT_TRUE(wildcard_match("a*b*c", "aXbYbZc"));
  EXPECT_FALSE(wildcard_match("a*b*c", "aXbYbZ"));
  EXPECT_TRUE(wildcard_match("*", ""));
  EXPECT_FALSE(wildcard_match("mailto:*", "MAILTO:x"));
}

TEST(OpenerScope, AllowsOnlyListedSchemesAndDenyWins) {
  CommandPermissionTable table;
  auto entry = [](const char* url) { return ScopeValue{ScopeValue::Map{{"url", ScopeValue{std::string(url)}}}}; };
  table.global_scopes["opener"].allow = {entry("mailto:*"), entry("tel:*"), entry("http://*"), entry("https://*")};
  for (const char* ok : {"https://example.org/x", "http://a", "mailto:a@b.c", "tel:123"}) {
    EXPECT_TRUE(opener_scope_allows(table, ok)) << ok;
  }
  for (const char* refused : {"file:///etc/passwd", "/home/user", "ftp://x", "javascript:alert(1)", " https://x"}) {
    EXPECT_FALSE(opener_scope_allows(table, refused)) << refused;
  }
  table.global_scopes["opener"].deny = {entry("https://blocked.example/*")};
  EXPECT_FALSE(opener_scope_allows(table, "https://blocked.example/a"));
  // A table without an opener scope allows nothing, so leaving the scope out is not the same as
  // leaving it open.
  EXPECT_FALSE(opener_scope_allows(CommandPermissionTable{}, "https://example.org/"));
}

// The file manager would be handed the name before a NUL byte, showing another item.
TEST(RevealItemPaths, TakesThePathsAndRefusesATextHoldingANulByte) {
  // Both a "paths" list and a single "path" are taken, and arguments with neither give an empty
  // list rather than an error.
  EXPECT_EQ(reveal_item_paths(R"({"paths":["/a/b","/c"]})").value(), (std::vector<std::string>{"/a/b", "/c"}));
  EXPECT_EQ(reveal_item_paths(R"({"path":"/a/b"})").value(), (std::vector<std::string>{"/a/b"}));
  EXPECT_TRUE(reveal_item_paths("[]").value().empty());
  // One bad path refuses the whole list, even with "/ok" before it.
  for (const char* args : {R"({"path":"/home/u/five\u0000.txt"})", R"({"paths":["/ok","/home/u/five\u0000.txt"]})"}) {
    auto refused = reveal_item_paths(args);
    ASSERT_FALSE(refused) << args;
    // The length is given because construction from a plain literal would stop at the NUL: 42
    // bytes up to "five", the NUL, then 4 for ".txt" make 47. The message holds the last path
    // component only.
    EXPECT_EQ(refused.error(), AppError::denied(std::string("无效或不安全的 Windows 路径: five\0.txt", 47)));
  }
}

}  // namespace
}  // namespace vlm::shell
