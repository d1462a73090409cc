// The record of one outside MCP server (`ServerConfig`): how it is reached (a child process over
// stdio, or a streamable HTTP endpoint), which secret references it may receive and who owns it.
// The same record is stored in mcp_servers, exchanged with the front end as JSON, shown for
// confirmation and hashed into the start-up digest. Its checks, equality, digest, constructors and
// the small helpers applied to a record live here too. Pure.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "core/error/app_error.hpp"
#include "core/json/describe.hpp"

namespace vlm::records {

enum class McpTransport : std::uint8_t { Stdio, StreamableHttp };

// "stdio" or "streamable_http", as stored and written.
std::string_view mcp_transport_text(McpTransport transport);

struct ServerConfig {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  McpTransport transport = McpTransport::Stdio;
  std::optional<std::string> command;
  std::vector<std::string> args;
  std::optional<std::string> url;
  // The web page where the user obtains a key.
  std::optional<std::string> credential_url;
  // Environment variable name -> secret reference key, ordered by name.
  std::map<std::string, std::string> env_secret_refs;
  std::optional<std::string> bearer_secret_ref;
  bool enabled = false;
  bool builtin = false;
  std::optional<std::string> plugin_slug;

  bool operator==(const ServerConfig&) const = default;
};

inline constexpr std::size_t kMaxMcpServerIdBytes = 48;
inline constexpr std::size_t kMaxSecretRefBytes = 128;

// A secret reference key: 4 to 128 bytes, "mcp." first, then ASCII letters, digits, ".", "-", "_".
bool is_valid_mcp_secret_ref(std::string_view key);

// The checks a record must pass before it is stored, connected or synchronised from a plug-in.
// The first broken rule decides; every refusal is Invalid with its fixed text.
Status validate_mcp_server_config(const ServerConfig& config);

// The refusal text of validate_mcp_server_config, or none for an acceptable record (the check
// that convert_plugin_mcp_server applies).
std::optional<std::string> mcp_server_config_refusal(const ServerConfig& config);

// Equal in every field but `description`: editing only the description keeps a confirmation.
bool eq_mcp_server_config(const ServerConfig& a, const ServerConfig& b);

// SHA-256 of the compact JSON of the record with `credential_url` and `description` cleared.
std::array<std::uint8_t, 32> config_startup_digest(const ServerConfig& config);

ServerConfig new_http_server_config(std::string id, std::string name, std::string url);
ServerConfig new_stdio_server_config(std::string id, std::string name, std::string command, std::vector<std::string> args);

// A static description of one of the uvx presets.
struct BuiltinUvxPreset {
  std::string_view id;
  std::string_view name;
  std::string_view description;
  std::vector<std::string_view> args;
  std::string_view download_dir_variable;
  // (environment variable, key suffix): the variable is bound to "mcp.<id>.<suffix>".
  std::vector<std::pair<std::string_view, std::string_view>> secrets;
  std::optional<std::string_view> credential_url;
};

// A stdio record running "uvx" with the preset's arguments, description, credential page and
// secret bindings; neither enabled nor built-in (the seeding decides what is stored).
ServerConfig new_builtin_uvx_server_config(const BuiltinUvxPreset& preset);

// What the launch of a stdio command adds: a hint for launch and time-out messages, extra
// environment for the child, and how long the handshake may take.
struct StdioLaunchProfile {
  std::string_view hint;
  std::vector<std::pair<std::string, std::string>> env;
  int startup_wait_seconds = 120;
};

inline constexpr std::string_view kUvxLaunchHint = "uvx 首次启动可能需要下载 Python 和依赖包，请检查网络和 uv 缓存。";
inline constexpr std::string_view kNpxLaunchHint = "npx 首次启动可能需要下载 npm 包，请检查网络和 npm 缓存。";
inline constexpr std::string_view kGeneralLaunchHint = "请确认命令和参数正确，且服务使用 stdio 传输。";

// The profile of a command path, chosen by its last component (ASCII case ignored).
StdioLaunchProfile builtin_stdio_launch_hint(std::string_view command);

// The download-folder variable of an unchanged built-in uvx preset, else none.
std::optional<std::string_view> preset_download_dir_variable(const ServerConfig& config);

// True for a streamable HTTP record whose url parses to `url` exactly, or to `url` + "/".
bool server_url_matches(const ServerConfig& config, std::string_view url);

}  // namespace vlm::records

template <>
struct vlm::json::Enum<vlm::records::McpTransport> {
  static constexpr std::string_view names[] = {"stdio", "streamable_http"};
};

template <>
struct vlm::json::Record<vlm::records::ServerConfig> {
  using T = vlm::records::ServerConfig;
  static constexpr std::string_view name = "ServerConfig";
  static constexpr auto fields = std::tuple{field("id", &T::id),
                                            field("name", &T::name),
                                            field("description", &T::description).omit_if_none(),
                                            field("transport", &T::transport),
                                            field("command", &T::command),
                                            field("args", &T::args).default_if_absent(),
                                            field("url", &T::url),
                                            field("credential_url", &T::credential_url).omit_if_none(),
                                            field("env_secret_refs", &T::env_secret_refs).default_if_absent(),
                                            field("bearer_secret_ref", &T::bearer_secret_ref),
                                            field("enabled", &T::enabled).default_if_absent(),
                                            field("builtin", &T::builtin).default_if_absent(),
                                            field("plugin_slug", &T::plugin_slug).omit_if_none().default_if_absent()};
};
