/*
 * Decides whether a command call from a window or webview is permitted. One function tells whether
 * a call needs checking, another looks its key up in the permission table, where denials are
 * weighed before grants. Both patterns for labels and patterns for remote URLs go through the same
 * wildcard matcher.
 */
#include "shell/acl.hpp"

namespace vlm::shell {
namespace {

constexpr std::string_view kPluginPrefix = "plugin:";

bool context_matches(const CommandGrant& grant, const CallOrigin& origin) {
  if (grant.context == GrantContextKind::Local) return origin.local;
  return wildcard_match(grant.remote_url_pattern, origin.url);
}

// An empty pattern list matches nothing.
bool any_match(const std::vector<std::string>& patterns, std::string_view label) {
  for (const auto& p : patterns) {
    if (wildcard_match(p, label)) return true;
  }
  return false;
}

}  // namespace

bool wildcard_match(std::string_view pattern, std::string_view text) {
  // Iterative matching with one backtrack point: linear in practice, no recursion.
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      // Remembers the latest star and lets it cover nothing at first. On a later mismatch it takes
      // one more character and matching resumes behind it. With "a*c" and "abcc" the star grows
      // from "" to "b" to "bc" before the end fits.
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // The text is used up; anything but stars left in the pattern means it was not matched in full.
  return p == pattern.size();
}

std::optional<PluginCommandName> parse_plugin_command(std::string_view name) {
  if (name.size() < kPluginPrefix.size() || !name.starts_with(kPluginPrefix)) return std::nullopt;
  std::string_view rest = name.substr(kPluginPrefix.size());
  const std::size_t bar = rest.find('|');
  PluginCommandName parsed;
  parsed.plugin = std::string(rest.substr(0, bar));
  // "plugin:fs|read|x" gives the plugin "fs" and the command "read"; what follows a second bar is
  // dropped. Without a bar the command keeps its initial value.
  if (bar != std::string_view::npos) {
    std::string_view command = rest.substr(bar + 1);
    parsed.command = std::string(command.substr(0, command.find('|')));
  }
  return parsed;
}

// Plugin commands and calls from a remote origin are checked in every case; a local call to
// another command is checked only if the table asks for it.
bool command_is_checked(const CommandPermissionTable& table, std::string_view name, const CallOrigin& origin) {
  if (parse_plugin_command(name)) return true;
  return !origin.local || table.check_application_commands;
}

std::optional<std::vector<CommandGrant>> resolve_command_access(const CommandPermissionTable& table, std::string_view key,
                                                                std::string_view window, std::string_view webview,
                                                                const CallOrigin& origin) {
  if (auto denied = table.denied_commands.find(std::string(key)); denied != table.denied_commands.end()) {
    for (const auto& grant : denied->second) {
      // One denial with a fitting context is enough; its window and webview patterns are not
      // consulted.
      if (context_matches(grant, origin)) return std::nullopt;
    }
  }
  auto allowed = table.allowed_commands.find(std::string(key));
  if (allowed == table.allowed_commands.end()) return std::nullopt;
  std::vector<CommandGrant> admitted;
  for (const auto& grant : allowed->second) {
    if (!context_matches(grant, origin)) continue;
    // Either label suffices: a grant for the window covers a webview whose own label matches
    // nothing.
    if (any_match(grant.webview_patterns, webview) || any_match(grant.window_patterns, window)) {
      admitted.push_back(grant);
    }
  }
  // A returned list therefore holds at least one grant.
  if (admitted.empty()) return std::nullopt;
  return admitted;
}

std::string acl_refusal(std::string_view name) { return "Command " + std::string(name) + " not allowed by ACL"; }

}  // namespace vlm::shell
