#include "storage/mcp_presets/stored_server.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "storage/mcp_presets/playwright.hpp"

namespace vlm::mcp_presets {

namespace {

// A plug-in row is usable only while its plug-in is enabled and validated.
constexpr std::string_view kSelectServer =
    "SELECT id,name,transport,command,args_json,url,env_json,secret_ref,enabled,builtin,credential_url,"
    "plugin_slug,description, (plugin_slug IS NULL OR EXISTS (\n"
    "    SELECT 1 FROM plugins WHERE plugins.slug=mcp_servers.plugin_slug AND plugins.enabled=1 AND "
    "plugins.validated=1\n"
    "))"
    " FROM mcp_servers WHERE id=?1";

AppError conversion_error(int column, std::string_view what) {
  return AppError::db(fmt::format("Conversion error from type Text at index: {}, {}", column, what));
}

Result<std::vector<std::string>> parse_string_array(const std::string& text, int column) {
  auto value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded() || !value.is_array()) return fail(conversion_error(column, "expected a JSON array of strings"));
  std::vector<std::string> out;
  for (const auto& item : value) {
    if (!item.is_string()) return fail(conversion_error(column, "expected a JSON array of strings"));
    out.push_back(item.get<std::string>());
  }
  return out;
}

Result<std::map<std::string, std::string>> parse_string_map(const std::string& text, int column) {
  auto value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return fail(conversion_error(column, "expected a JSON object of strings"));
  std::map<std::string, std::string> out;
  for (const auto& [key, item] : value.items()) {
    if (!item.is_string()) return fail(conversion_error(column, "expected a JSON object of strings"));
    out.emplace(key, item.get<std::string>());
  }
  return out;
}

template <typename T>
Status read_into(const db::Row& row, int index, T& out) {
  auto value = row.get<T>(index);
  if (!value) return fail(value.error());
  out = std::move(*value);
  return {};
}

Result<StoredServer> map_row(const db::Row& row) {
  StoredServer server;
  std::string transport;
  std::string args_json;
  std::string env_json;
  bool stored_enabled = false;
  bool usable = false;
  for (const Status& read : {read_into(row, 0, server.id), read_into(row, 1, server.name), read_into(row, 2, transport),
                             read_into(row, 3, server.command), read_into(row, 4, args_json),
                             read_into(row, 5, server.url), read_into(row, 6, env_json),
                             read_into(row, 7, server.bearer_secret_ref), read_into(row, 8, stored_enabled),
                             read_into(row, 9, server.builtin), read_into(row, 10, server.credential_url),
                             read_into(row, 11, server.plugin_slug), read_into(row, 12, server.description),
                             read_into(row, 13, usable)}) {
    if (!read) return fail(read.error());
  }
  if (transport == "stdio") {
    server.transport = Transport::Stdio;
  } else if (transport == "streamable_http") {
    server.transport = Transport::StreamableHttp;
  } else {
    return fail(AppError::db(fmt::format("unknown MCP transport `{}`", transport)));
  }
  auto args = parse_string_array(args_json, 4);
  if (!args) return fail(args.error());
  auto env = parse_string_map(env_json, 6);
  if (!env) return fail(env.error());
  server.args = std::move(*args);
  server.env_secret_refs = std::move(*env);
  server.enabled = stored_enabled && usable;
  return server;
}

}  // namespace

Result<StoredServer> select_mcp_servers(db::Connection& conn, std::string_view id) {
  auto found = conn.query_optional(kSelectServer, {id}, map_row);
  if (!found) return fail(found.error());
  if (!*found) return fail(AppError::not_found("MCP server"));
  return std::move(**found);
}

bool is_default_playwright_preset(const StoredServer& server, std::string_view folder) {
  return server.id == kPlaywrightId && server.builtin && !server.plugin_slug && server.name == kPlaywrightName &&
         server.transport == Transport::Stdio && server.command == kPlaywrightCommand && !server.url &&
         !server.credential_url && !server.bearer_secret_ref && server.env_secret_refs.empty() &&
         server.args == playwright_default_args(folder);
}

}  // namespace vlm::mcp_presets
