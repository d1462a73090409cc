// The table mcp_servers of manager.db: one row per outside MCP server (the user's own, the
// built-in presets, servers declared by adapter plug-ins and the local server's row), read as
// records::ServerConfig. A plug-in row belongs to its plug-in: manual saves, updates and deletes
// never touch it, and it is usable (listed, enabled, digested) only while its plug-in is enabled
// and validated. Every function runs on a connection whose database lock the caller holds; the
// two-step operations hold it across both statements, so the reason they report belongs to the
// same state.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/app_error.hpp"
#include "records/mcp_server.hpp"
#include "storage/db/connection.hpp"

namespace vlm::mcp_servers {

// Placed into statements: true for a row that is not a plug-in's, or whose plug-in is enabled and
// validated.
inline constexpr std::string_view kPluginRowUsable =
    "(plugin_slug IS NULL OR EXISTS (\n"
    "    SELECT 1 FROM plugins WHERE plugins.slug=mcp_servers.plugin_slug AND plugins.enabled=1 AND "
    "plugins.validated=1\n))";

inline constexpr std::string_view kPluginOwnershipText = "不能通过手动配置设置插件 MCP 归属";
inline constexpr std::string_view kPluginNotUsableText = "所属插件必须已启用且通过验证才能启动工具";
inline constexpr std::string_view kPluginRowManualText = "不能手动修改或删除插件工具";
inline constexpr std::string_view kNotFoundText = "MCP server";

// Inserts a row (created_at now). JSON writing fails as Json, the statement (an existing id among
// others) as Db.
Status insert_mcp_server_row(db::Connection& conn, const records::ServerConfig& config, bool builtin);

// The guarded insert of user servers, presets and the local row: a plug-in owner is Denied, an
// invalid record Invalid with the check's text.
Status save_mcp_server_record(db::Connection& conn, const records::ServerConfig& config, bool builtin);

// Switches a row on or off and forgets its start-up digest either way. Switching on a plug-in row
// of an unusable plug-in is Denied; a missing row NotFound "MCP server".
Status set_mcp_server_enabled(db::Connection& conn, std::string_view id, bool enabled);

// Deletes a row that no plug-in owns. A plug-in row is Denied and kept; a missing row NotFound.
Status delete_mcp_server_record(db::Connection& conn, std::string_view id);

// The stored start-up digest; none for an unconfirmed row or one of an unusable plug-in. A missing
// row is a Db error.
Result<std::optional<std::vector<std::uint8_t>>> read_startup_digest(db::Connection& conn, std::string_view id);

// One row; `enabled` is true only while the row is switched on and usable. NotFound "MCP server".
Result<records::ServerConfig> select_mcp_servers(db::Connection& conn, std::string_view id);

// Usable rows: built-in first, then by name, then by id.
Result<std::vector<records::ServerConfig>> list_mcp_servers(db::Connection& conn);

// Every row of one plug-in, as stored.
Result<std::vector<records::ServerConfig>> list_plugin_mcp_servers(db::Connection& conn, std::string_view slug);

// Ids of the switched-on, usable rows with a start-up digest, but `excluded_id`, in id order.
Result<std::vector<std::string>> list_startup_mcp_servers(db::Connection& conn, std::string_view excluded_id);

// The other statements on the table. Each returns the number of rows it changed.

// Full update of a row no plug-in owns; forgets the digest.
Result<std::int64_t> update_mcp_server_row(db::Connection& conn, const records::ServerConfig& config);
// Description-only change of a row no plug-in owns; the digest is kept.
Result<std::int64_t> update_mcp_server_description(db::Connection& conn, std::string_view id,
                                                   const std::optional<std::string>& description);
Result<std::int64_t> clear_mcp_startup_digest(db::Connection& conn, std::string_view id);
// Stores the digest of a confirmed configuration; a plug-in row must be enabled and usable.
Result<std::int64_t> store_mcp_startup_digest(db::Connection& conn, std::string_view id,
                                              std::span<const std::uint8_t> digest);
// Switches off every server of a plug-in and forgets their digests.
Result<std::int64_t> disable_plugin_mcp_servers(db::Connection& conn, std::string_view slug);
Result<std::int64_t> delete_plugin_mcp_server(db::Connection& conn, std::string_view id, std::string_view slug);
// Re-declares a plug-in server: switched off and unconfirmed.
Result<std::int64_t> redeclare_plugin_mcp_server(db::Connection& conn, const records::ServerConfig& config);
Result<std::int64_t> update_plugin_mcp_server_description(db::Connection& conn, std::string_view id,
                                                          const std::optional<std::string>& description,
                                                          std::string_view slug);
Result<std::int64_t> delete_all_plugin_mcp_servers(db::Connection& conn, std::string_view slug);
// Whether the id is taken by a row of another owner than `slug` (none: a row no plug-in owns).
Result<bool> mcp_server_id_taken_by_other(db::Connection& conn, std::string_view id, const std::optional<std::string>& slug);
// Fill the description or credential page of a built-in row that has none.
Result<std::int64_t> fill_builtin_description(db::Connection& conn, std::string_view id, std::string_view description);
Result<std::int64_t> fill_builtin_credential_url(db::Connection& conn, std::string_view id, std::string_view url);

}  // namespace vlm::mcp_servers
