// An MCP server that an adapter package declares (`PluginMcpServer`, an element of the adapter
// document's "mcpServers"), and its conversion into the stored server configuration. A declaration
// never holds a secret: it names the credentials the server needs, and the conversion derives the
// reference keys under which the credential store keeps them. Pure.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/error/app_error.hpp"
#include "core/json/describe.hpp"
#include "records/mcp_server.hpp"

namespace vlm::records {

struct PluginMcpServer {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  McpTransport transport = McpTransport::Stdio;
  std::optional<std::string> command;
  std::vector<std::string> args;
  std::optional<std::string> url;
  std::optional<std::string> credential_url;
  bool bearer_token = false;
  std::vector<std::string> env_secrets;

  bool operator==(const PluginMcpServer&) const = default;
};

// Configuration ids and secret reference keys are kept short enough for the store's columns.
inline constexpr std::size_t kMaxPluginServerIdBytes = 48;

// "plugin_" + slug + "_" + id; past 48 bytes, "plugin_" + the first 20 bytes of that text's
// SHA-256 as hex.
std::string plugin_mcp_server_id(std::string_view slug, std::string_view declared_id);

// "mcp.<config id>.<name in ASCII lower case>"; past 128 bytes the name part becomes the SHA-256
// hex of the name as declared.
std::string plugin_mcp_env_secret_ref(std::string_view config_id, std::string_view env_name);

// The configuration check of the MCP connections layer: none when the configuration is
// acceptable, else its refusal text.
using McpConfigCheck = std::function<std::optional<std::string>(const ServerConfig&)>;

// Converts one declaration of the plug-in `slug`. A name repeated in envSecrets fails with
// "工具 {id} 的凭据环境变量重复"; a refusal of `check` with "工具 {id} 配置无效：{message}".
// Both are Invalid errors.
Result<ServerConfig> convert_plugin_mcp_server(std::string_view slug, const PluginMcpServer& server,
                                               const McpConfigCheck& check);

}  // namespace vlm::records

template <>
struct vlm::json::Record<vlm::records::PluginMcpServer> {
  using T = vlm::records::PluginMcpServer;
  static constexpr std::string_view name = "PluginMcpServer";
  static constexpr auto fields = std::tuple{field("id", &T::id),
                                            field("name", &T::name),
                                            field("description", &T::description).omit_if_none(),
                                            field("transport", &T::transport),
                                            field("command", &T::command),
                                            field("args", &T::args).default_if_absent(),
                                            field("url", &T::url),
                                            field("credentialUrl", &T::credential_url),
                                            field("bearerToken", &T::bearer_token).default_if_absent(),
                                            field("envSecrets", &T::env_secrets).default_if_absent()};
};
