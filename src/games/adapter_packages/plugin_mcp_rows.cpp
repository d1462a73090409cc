#include "games/adapter_packages/plugin_mcp_rows.hpp"

#include <algorithm>
#include <array>
#include <map>

#include <nlohmann/json.hpp>

#include "core/util/time.hpp"
#include "games/adapters/validate.hpp"

namespace vlm::adapter_packages {
namespace {

// The ids of the program's own presets and of the local endpoint; no package may take one.
constexpr std::array<std::string_view, 9> kReservedServerIds = {
    "modio",      "vlm_local",  "nexusmods",       "playwright",     "markitdown",
    "curseforge", "gamebanana", "marrowick_oruvo", "marrowick_http"};

std::string transport_text(records::McpTransport transport) {
  return transport == records::McpTransport::Stdio ? "stdio" : "streamable_http";
}

std::string args_json(const records::ServerConfig& config) { return nlohmann::json(config.args).dump(); }
std::string env_json(const records::ServerConfig& config) { return nlohmann::json(config.env_secret_refs).dump(); }

Result<std::map<std::string, records::ServerConfig>> read_existing(db::Connection& conn, std::string_view slug) {
  auto rows = conn.query_all(
      "SELECT id,name,description,transport,command,args_json,url,credential_url,env_json,secret_ref "
      "FROM mcp_servers WHERE plugin_slug=?1",
      {slug}, [](const db::Row& r) -> Result<records::ServerConfig> {
        records::ServerConfig config;
        auto id = r.get<std::string>(0);
        auto name = r.get<std::string>(1);
        auto description = r.get<std::optional<std::string>>(2);
        auto transport = r.get<std::string>(3);
        auto command = r.get<std::optional<std::string>>(4);
        auto args = r.get<std::string>(5);
        auto url = r.get<std::optional<std::string>>(6);
        auto credential_url = r.get<std::optional<std::string>>(7);
        auto env = r.get<std::string>(8);
        auto secret = r.get<std::optional<std::string>>(9);
        for (const AppError* error : {id ? nullptr : &id.error(), name ? nullptr : &name.error(),
                                      description ? nullptr : &description.error(),
                                      transport ? nullptr : &transport.error(), command ? nullptr : &command.error(),
                                      args ? nullptr : &args.error(), url ? nullptr : &url.error(),
                                      credential_url ? nullptr : &credential_url.error(),
                                      env ? nullptr : &env.error(), secret ? nullptr : &secret.error()}) {
          if (error) return fail(*error);
        }
        config.id = *id;
        config.name = *name;
        config.description = *description;
        config.transport = *transport == "stdio" ? records::McpTransport::Stdio : records::McpTransport::StreamableHttp;
        config.command = *command;
        config.url = *url;
        config.credential_url = *credential_url;
        config.bearer_secret_ref = *secret;
        const auto parsed_args = nlohmann::json::parse(*args, nullptr, false);
        const auto parsed_env = nlohmann::json::parse(*env, nullptr, false);
        if (!parsed_args.is_array() || !parsed_env.is_object()) {
          return fail(AppError::db("mcp_servers row " + config.id + " holds malformed JSON"));
        }
        for (const auto& arg : parsed_args) {
          if (!arg.is_string()) return fail(AppError::db("mcp_servers row " + config.id + " holds malformed JSON"));
          config.args.push_back(arg.get<std::string>());
        }
        for (const auto& [key, value] : parsed_env.items()) {
          if (!value.is_string()) return fail(AppError::db("mcp_servers row " + config.id + " holds malformed JSON"));
          config.env_secret_refs.emplace(key, value.get<std::string>());
        }
        return config;
      });
  if (!rows) return fail(std::move(rows.error()));
  std::map<std::string, records::ServerConfig> existing;
  for (auto& row : *rows) existing.emplace(row.id, std::move(row));
  return existing;
}

// Equal in everything that decides what runs; the description is compared apart.
bool same_launch(const records::ServerConfig& a, const records::ServerConfig& b) {
  return a.name == b.name && a.transport == b.transport && a.command == b.command && a.args == b.args &&
         a.url == b.url && a.env_secret_refs == b.env_secret_refs && a.bearer_secret_ref == b.bearer_secret_ref &&
         a.credential_url == b.credential_url;
}

}  // namespace

Result<std::vector<records::ServerConfig>> plugin_server_configs(
    std::string_view slug, const std::vector<records::PluginMcpServer>& servers) {
  std::vector<records::ServerConfig> configs;
  for (const auto& server : servers) {
    auto config = records::convert_plugin_mcp_server(slug, server, [](const records::ServerConfig&) {
      return std::optional<std::string>{};
    });
    if (!config) return fail(std::move(config.error()));
    configs.push_back(std::move(*config));
  }
  return configs;
}

Result<bool> sync_plugin_mcp_servers(db::Connection& conn, std::string_view slug,
                                     const std::vector<records::ServerConfig>& declared) {
  if (auto ok = adapters::validate_adapter_slug(slug); !ok) return fail(std::move(ok.error()));
  if (declared.empty()) {
    auto deleted = conn.execute("DELETE FROM mcp_servers WHERE plugin_slug=?1", {slug});
    if (!deleted) return fail(std::move(deleted.error()));
    return *deleted > 0;
  }
  auto existing = read_existing(conn, slug);
  if (!existing) return fail(std::move(existing.error()));

  std::map<std::string, records::ServerConfig> wanted;
  for (const auto& config : declared) {
    if (config.builtin || (config.plugin_slug && *config.plugin_slug != slug)) {
      return fail(AppError::invalid("插件 MCP 配置的归属无效"));
    }
    if (std::ranges::find(kReservedServerIds, config.id) != kReservedServerIds.end()) {
      return fail(AppError::conflict("插件工具 ID 已被占用: " + config.id));
    }
    if (!existing->contains(config.id)) {
      auto taken = conn.query_scalar<bool>("SELECT EXISTS(SELECT 1 FROM mcp_servers WHERE id=?1)", {config.id});
      if (!taken) return fail(std::move(taken.error()));
      if (*taken) return fail(AppError::conflict("插件工具 ID 已被占用: " + config.id));
    }
    records::ServerConfig owned = config;
    owned.plugin_slug = std::string(slug);
    if (!wanted.emplace(owned.id, std::move(owned)).second) {
      return fail(AppError::conflict("重复的插件工具 ID: " + config.id));
    }
  }

  bool changed = false;
  for (const auto& [id, config] : wanted) {
    const auto found = existing->find(id);
    Result<std::int64_t> done = 0;
    if (found == existing->end()) {
      done = conn.execute(
          "INSERT INTO mcp_servers(id,name,description,transport,command,args_json,url,credential_url,env_json,"
          "secret_ref,enabled,builtin,plugin_slug,created_at) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,1,0,?11,?12)",
          {id, config.name, config.description, transport_text(config.transport), config.command, args_json(config),
           config.url, config.credential_url, env_json(config), config.bearer_secret_ref, slug, util::now_timestamp()});
    } else if (same_launch(found->second, config)) {
      if (found->second.description == config.description) continue;
      done = conn.execute("UPDATE mcp_servers SET description=?2 WHERE id=?1 AND plugin_slug=?3",
                          {id, config.description, slug});
    } else {
      done = conn.execute(
          "UPDATE mcp_servers SET name=?2,transport=?3,command=?4,args_json=?5,url=?6,env_json=?7,secret_ref=?8,"
          "credential_url=?9,description=?10,enabled=0,startup_digest=NULL WHERE id=?1 AND plugin_slug=?11",
          {id, config.name, transport_text(config.transport), config.command, args_json(config), config.url,
           env_json(config), config.bearer_secret_ref, config.credential_url, config.description, slug});
    }
    if (!done) return fail(std::move(done.error()));
    changed = changed || *done > 0;
  }
  for (const auto& [id, config] : *existing) {
    if (wanted.contains(id)) continue;
    auto deleted = conn.execute("DELETE FROM mcp_servers WHERE id=?1 AND plugin_slug=?2", {id, slug});
    if (!deleted) return fail(std::move(deleted.error()));
    changed = changed || *deleted > 0;
  }
  return changed;
}

Result<bool> disable_plugin_mcp_servers(db::Connection& conn, std::string_view slug) {
  auto changed = conn.execute(
      "UPDATE mcp_servers SET enabled=0,startup_digest=NULL WHERE plugin_slug=?1 "
      "AND (enabled<>0 OR startup_digest IS NOT NULL)",
      {slug});
  if (!changed) return fail(std::move(changed.error()));
  return *changed > 0;
}

}  // namespace vlm::adapter_packages
