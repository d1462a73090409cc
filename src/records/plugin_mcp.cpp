/*
 * Turns a plug-in's server declaration into a stored configuration, deriving first the
 * configuration id and then, from that id, the keys of its secrets. Overlong ids and environment
 * keys fall back to a SHA-256 form.
 */
#include "records/plugin_mcp.hpp"

#include <fmt/format.h>

#include "core/util/ascii_text.hpp"
#include "core/util/digest.hpp"

namespace vlm::records {
namespace {

constexpr std::string_view kPluginIdPrefix = "plugin_";
// Bytes of the joined text's digest kept in a shortened configuration id (40 hex digits).
constexpr std::size_t kShortIdDigestBytes = 20;

}  // namespace

std::string plugin_mcp_server_id(std::string_view slug, std::string_view declared_id) {
  std::string joined = fmt::format("{}{}_{}", kPluginIdPrefix, slug, declared_id);
  // With the 7-byte prefix and one underscore, slug and declared id are kept as they are up to 40
  // bytes together; the shortened form takes 7 + 40 = 47 bytes.
  if (joined.size() <= kMaxPluginServerIdBytes) return joined;
  const auto digest = util::sha256(joined);
  return std::string(kPluginIdPrefix) + util::hex_encode(std::span<const std::uint8_t>(digest.data(), kShortIdDigestBytes));
}

std::string plugin_mcp_env_secret_ref(std::string_view config_id, std::string_view env_name) {
  std::string key = fmt::format("mcp.{}.{}", config_id, util::ascii_lowercase(env_name));
  if (key.size() <= kMaxSecretRefBytes) return key;
  // With a 48-byte configuration id this gives 4 + 48 + 1 + 64 = 117 bytes, within the limit of
  // 128.
  return fmt::format("mcp.{}.{}", config_id, util::hex_encode(util::sha256(env_name)));
}

Result<ServerConfig> convert_plugin_mcp_server(std::string_view slug, const PluginMcpServer& server,
                                               const McpConfigCheck& check) {
  ServerConfig config;
  config.id = plugin_mcp_server_id(slug, server.id);
  for (const std::string& env_name : server.env_secrets) {
    // emplace reports a name that is already present, compared with its case.
    if (!config.env_secret_refs.emplace(env_name, plugin_mcp_env_secret_ref(config.id, env_name)).second) {
      return fail(AppError::invalid(fmt::format("工具 {} 的凭据环境变量重复", server.id)));
    }
  }
  if (server.bearer_token) config.bearer_secret_ref = fmt::format("mcp.{}.bearer", config.id);
  config.name = server.name;
  config.description = server.description;
  config.transport = server.transport;
  config.command = server.command;
  config.args = server.args;
  config.url = server.url;
  config.credential_url = server.credential_url;
  config.plugin_slug = std::string(slug);
  config.builtin = false;
  // Runs last so that the check sees the filled record; an empty check is skipped.
  if (check) {
    if (auto refusal = check(config)) {
      return fail(AppError::invalid(fmt::format("工具 {} 配置无效：{}", server.id, *refusal)));
    }
  }
  return config;
}

}  // namespace vlm::records
