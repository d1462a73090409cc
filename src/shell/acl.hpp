// The permission table of the shell's plug-in commands: which "plugin:<name>|<command>" a page may
// call, from which window and origin, and the scopes plug-ins read. Pure; read-only once built.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vlm::shell {

enum class GrantContextKind { Local, Remote };

struct CommandGrant {
  GrantContextKind context = GrantContextKind::Local;
  std::string remote_url_pattern;  // for Remote grants
  std::vector<std::string> window_patterns;
  std::vector<std::string> webview_patterns;
  std::optional<std::uint64_t> scope_id;

  bool operator==(const CommandGrant&) const = default;
};

// null, boolean, number, text, list or map, as plug-ins define their scopes.
struct ScopeValue {
  using List = std::vector<ScopeValue>;
  using Map = std::map<std::string, ScopeValue>;
  std::variant<std::monostate, bool, double, std::string, List, Map> value;

  bool operator==(const ScopeValue&) const = default;
};

struct PermissionScope {
  std::vector<ScopeValue> allow;
  std::vector<ScopeValue> deny;
};

struct CommandPermissionTable {
  std::map<std::string, std::vector<CommandGrant>> allowed_commands;
  std::map<std::string, std::vector<CommandGrant>> denied_commands;
  std::map<std::uint64_t, PermissionScope> command_scopes;
  std::map<std::string, PermissionScope> global_scopes;
  bool check_application_commands = false;
};

// Where a call comes from.
struct CallOrigin {
  bool local = false;  // the page is the application's own content
  std::string url;     // the page's URL
};

struct PluginCommandName {
  std::string plugin;
  std::string command;
};

// "plugin:<plugin>|<command>[|...]": the parts, or nullopt for an application command.
std::optional<PluginCommandName> parse_plugin_command(std::string_view name);

// Whether the table governs this call at all.
bool command_is_checked(const CommandPermissionTable& table, std::string_view name, const CallOrigin& origin);

// The grants that admit the call, or nullopt when it is refused.
std::optional<std::vector<CommandGrant>> resolve_command_access(const CommandPermissionTable& table, std::string_view key,
                                                                std::string_view window, std::string_view webview,
                                                                const CallOrigin& origin);

// The refusal text: "Command <name> not allowed by ACL".
std::string acl_refusal(std::string_view name);

// Wildcard match over the whole text: "*" stands for any run of characters, "/" included.
bool wildcard_match(std::string_view pattern, std::string_view text);

}  // namespace vlm::shell
