#include "storage/mcp_servers/registry.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/json/record.hpp"
#include "core/util/time.hpp"
#include "storage/mcp_servers/record_ops.hpp"

namespace vlm::mcp_servers {
namespace {

using records::McpTransport;
using records::ServerConfig;

constexpr std::string_view kColumns =
    "id,name,transport,command,args_json,url,env_json,secret_ref,enabled,builtin,credential_url,plugin_slug,description";

std::string with_usable(std::string_view sql) {
  return fmt::format(fmt::runtime(sql), fmt::arg("usable", kPluginRowUsable), fmt::arg("columns", kColumns));
}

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

// The thirteen columns in their order; a 14th column, when present, is the usability condition.
Result<ServerConfig> map_mcp_server_row(const db::Row& row) {
  ServerConfig server;
  std::string transport;
  std::string args_json;
  std::string env_json;
  for (const Status& read :
       {read_into(row, 0, server.id), read_into(row, 1, server.name), read_into(row, 2, transport),
        read_into(row, 3, server.command), read_into(row, 4, args_json), read_into(row, 5, server.url),
        read_into(row, 6, env_json), read_into(row, 7, server.bearer_secret_ref), read_into(row, 8, server.enabled),
        read_into(row, 9, server.builtin), read_into(row, 10, server.credential_url), read_into(row, 11, server.plugin_slug),
        read_into(row, 12, server.description)}) {
    if (!read) return fail(read.error());
  }
  auto kind = json::enum_from_text<McpTransport>(transport);
  if (!kind) return fail(AppError::db(fmt::format("unknown MCP transport `{}`", transport)));
  server.transport = *kind;
  auto args = parse_string_array(args_json, 4);
  if (!args) return fail(args.error());
  auto env = parse_string_map(env_json, 6);
  if (!env) return fail(env.error());
  server.args = std::move(*args);
  server.env_secret_refs = std::move(*env);
  return server;
}

Result<ServerConfig> map_row_with_usable(const db::Row& row) {
  auto server = map_mcp_server_row(row);
  if (!server) return server;
  auto usable = row.get<bool>(13);
  if (!usable) return fail(usable.error());
  server->enabled = server->enabled && *usable;
  return server;
}

// Compact JSON of the argument list and the secret bindings; text that is not UTF-8 is a Json error.
struct WrittenLists {
  std::string args_json;
  std::string env_json;
};

Result<WrittenLists> write_lists(const ServerConfig& config) {
  try {
    return WrittenLists{nlohmann::json(config.args).dump(), nlohmann::json(config.env_secret_refs).dump()};
  } catch (const nlohmann::json::exception& error) {
    return fail(AppError::json(error.what()));
  }
}

Result<bool> row_exists(db::Connection& conn, std::string_view id) {
  return conn.query_scalar<bool>("SELECT EXISTS(SELECT 1 FROM mcp_servers WHERE id=?1)", {id});
}

Result<std::vector<ServerConfig>> list_where(db::Connection& conn, const std::string& sql, const db::Params& params) {
  return conn.query_all(sql, params, map_mcp_server_row);
}

}  // namespace

Status insert_mcp_server_row(db::Connection& conn, const ServerConfig& config, bool builtin) {
  auto lists = write_lists(config);
  if (!lists) return fail(lists.error());
  auto inserted = conn.execute(
      "INSERT INTO mcp_servers(id,name,transport,command,args_json,url,env_json,secret_ref,enabled,builtin,created_at,"
      "credential_url,plugin_slug,description)\n"
      "         VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14)",
      {config.id, config.name, records::mcp_transport_text(config.transport), config.command, lists->args_json, config.url,
       lists->env_json, config.bearer_secret_ref, config.enabled, builtin, util::now_timestamp(), config.credential_url,
       config.plugin_slug, config.description});
  if (!inserted) return fail(inserted.error());
  return {};
}

Status save_mcp_server_record(db::Connection& conn, const ServerConfig& config, bool builtin) {
  if (config.plugin_slug) return fail(AppError::denied(std::string(kPluginOwnershipText)));
  if (auto ok = records::validate_mcp_server_config(config); !ok) return ok;
  return insert_mcp_server_row(conn, config, builtin);
}

Status set_mcp_server_enabled(db::Connection& conn, std::string_view id, bool enabled) {
  auto changed = conn.execute(with_usable("UPDATE mcp_servers SET enabled=?2,startup_digest=NULL WHERE id=?1\n"
                                          "                      AND (?2=0 OR {usable})"),
                              {id, enabled});
  if (!changed) return fail(changed.error());
  if (*changed > 0) return {};
  auto exists = row_exists(conn, id);
  if (!exists) return fail(exists.error());
  if (*exists) return fail(AppError::denied(std::string(kPluginNotUsableText)));
  return fail(AppError::not_found(std::string(kNotFoundText)));
}

Status delete_mcp_server_record(db::Connection& conn, std::string_view id) {
  auto deleted = conn.execute("DELETE FROM mcp_servers WHERE id=?1 AND plugin_slug IS NULL", {id});
  if (!deleted) return fail(deleted.error());
  return check_unchanged_server_row(conn, id, *deleted);
}

Result<std::optional<std::vector<std::uint8_t>>> read_startup_digest(db::Connection& conn, std::string_view id) {
  return conn.query_one(with_usable("SELECT CASE WHEN {usable} THEN startup_digest END FROM mcp_servers WHERE id=?1"), {id},
                        [](const db::Row& row) { return row.get<std::optional<db::Blob>>(0); });
}

Result<ServerConfig> select_mcp_servers(db::Connection& conn, std::string_view id) {
  auto found = conn.query_optional(with_usable("SELECT {columns}, {usable} FROM mcp_servers WHERE id=?1"), {id},
                                   map_row_with_usable);
  if (!found) return fail(found.error());
  if (!*found) return fail(AppError::not_found(std::string(kNotFoundText)));
  return std::move(**found);
}

Result<std::vector<ServerConfig>> list_mcp_servers(db::Connection& conn) {
  return list_where(conn, with_usable("SELECT {columns} FROM mcp_servers WHERE {usable} ORDER BY builtin DESC,name,id"), {});
}

Result<std::vector<ServerConfig>> list_plugin_mcp_servers(db::Connection& conn, std::string_view slug) {
  return list_where(conn, with_usable("SELECT {columns} FROM mcp_servers WHERE plugin_slug=?1"), {slug});
}

Result<std::vector<std::string>> list_startup_mcp_servers(db::Connection& conn, std::string_view excluded_id) {
  return conn.query_all(with_usable("SELECT id FROM mcp_servers WHERE startup_digest IS NOT NULL AND enabled=1 AND id<>?1\n"
                                    "             AND {usable} ORDER BY id"),
                        {excluded_id}, [](const db::Row& row) { return row.get<std::string>(0); });
}

Result<std::int64_t> update_mcp_server_row(db::Connection& conn, const ServerConfig& config) {
  auto lists = write_lists(config);
  if (!lists) return fail(lists.error());
  return conn.execute(
      "UPDATE mcp_servers SET name=?2,transport=?3,command=?4,args_json=?5,url=?6,env_json=?7,secret_ref=?8,"
      "enabled=?9,credential_url=?10,description=?11,startup_digest=NULL WHERE id=?1 AND plugin_slug IS NULL",
      {config.id, config.name, records::mcp_transport_text(config.transport), config.command, lists->args_json, config.url,
       lists->env_json, config.bearer_secret_ref, config.enabled, config.credential_url, config.description});
}

Result<std::int64_t> update_mcp_server_description(db::Connection& conn, std::string_view id,
                                                   const std::optional<std::string>& description) {
  return conn.execute("UPDATE mcp_servers SET description=?2 WHERE id=?1 AND plugin_slug IS NULL", {id, description});
}

Result<std::int64_t> clear_mcp_startup_digest(db::Connection& conn, std::string_view id) {
  return conn.execute("UPDATE mcp_servers SET startup_digest=NULL WHERE id=?1", {id});
}

Result<std::int64_t> store_mcp_startup_digest(db::Connection& conn, std::string_view id,
                                              std::span<const std::uint8_t> digest) {
  return conn.execute(with_usable("UPDATE mcp_servers SET startup_digest=?2 WHERE id=?1\n"
                                  "                      AND (plugin_slug IS NULL OR (enabled=1 AND {usable}))"),
                      {id, db::Blob(digest.begin(), digest.end())});
}

Result<std::int64_t> disable_plugin_mcp_servers(db::Connection& conn, std::string_view slug) {
  return conn.execute(
      "UPDATE mcp_servers SET enabled=0,startup_digest=NULL WHERE plugin_slug=?1\n"
      "         AND (enabled<>0 OR startup_digest IS NOT NULL)",
      {slug});
}

Result<std::int64_t> delete_plugin_mcp_server(db::Connection& conn, std::string_view id, std::string_view slug) {
  return conn.execute("DELETE FROM mcp_servers WHERE id=?1 AND plugin_slug=?2", {id, slug});
}

Result<std::int64_t> redeclare_plugin_mcp_server(db::Connection& conn, const ServerConfig& config) {
  if (!config.plugin_slug) return std::int64_t{0};
  auto lists = write_lists(config);
  if (!lists) return fail(lists.error());
  return conn.execute(
      "UPDATE mcp_servers SET name=?2,transport=?3,command=?4,args_json=?5,url=?6,env_json=?7,secret_ref=?8,"
      "credential_url=?9,description=?10,enabled=0,startup_digest=NULL WHERE id=?1 AND plugin_slug=?11",
      {config.id, config.name, records::mcp_transport_text(config.transport), config.command, lists->args_json, config.url,
       lists->env_json, config.bearer_secret_ref, config.credential_url, config.description, config.plugin_slug});
}

Result<std::int64_t> update_plugin_mcp_server_description(db::Connection& conn, std::string_view id,
                                                          const std::optional<std::string>& description,
                                                          std::string_view slug) {
  return conn.execute("UPDATE mcp_servers SET description=?2 WHERE id=?1 AND plugin_slug=?3", {id, description, slug});
}

Result<std::int64_t> delete_all_plugin_mcp_servers(db::Connection& conn, std::string_view slug) {
  return conn.execute("DELETE FROM mcp_servers WHERE plugin_slug=?1", {slug});
}

Result<bool> mcp_server_id_taken_by_other(db::Connection& conn, std::string_view id,
                                          const std::optional<std::string>& slug) {
  return conn.query_scalar<bool>("SELECT EXISTS(SELECT 1 FROM mcp_servers WHERE id=?1 AND plugin_slug IS NOT ?2)",
                                 {id, slug});
}

Result<std::int64_t> fill_builtin_description(db::Connection& conn, std::string_view id, std::string_view description) {
  return conn.execute("UPDATE mcp_servers SET description=?2 WHERE id=?1 AND builtin=1 AND description IS NULL",
                      {id, description});
}

Result<std::int64_t> fill_builtin_credential_url(db::Connection& conn, std::string_view id, std::string_view url) {
  return conn.execute(
      "UPDATE mcp_servers SET credential_url=?2\n"
      "             WHERE id=?1 AND builtin=1 AND credential_url IS NULL",
      {id, url});
}

}  // namespace vlm::mcp_servers
