// The record operations of the MCP server commands that decide something beyond one statement:
// storing an edited user record only when what it starts changed, explaining an update or delete
// that touched no row, forgetting a start-up confirmation, and telling which secrets of a record
// are configured. Each takes the database lock itself where it says so.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "core/error/app_error.hpp"
#include "records/mcp_server.hpp"
#include "storage/credentials/secret_refs.hpp"
#include "storage/db/manager_db.hpp"

namespace vlm::mcp_servers {

inline constexpr std::string_view kCredentialStatusUnreadableText = "无法读取 MCP 凭据状态";

// Stores an edited record no plug-in owns (the caller refused a record naming a plug-in). True when
// the row was rewritten (its start-up digest cleared); false when nothing or only the description
// differed (the description is written, the digest kept). Invalid for a record that fails the
// checks, NotFound "MCP server", Denied "不能通过手动配置设置插件 MCP 归属" for a plug-in's row.
// Holds the database lock from the read to the write.
Result<bool> update_mcp_server_record(const db::ManagerDb& db, const records::ServerConfig& edited);

// Success when a preceding UPDATE or DELETE guarded by "plugin_slug IS NULL" changed a row;
// otherwise Denied "不能手动修改或删除插件工具" for a plug-in's row, NotFound "MCP server" for none.
// The caller holds the database lock.
Status check_unchanged_server_row(db::Connection& conn, std::string_view id, std::int64_t changed);

// Forgets the server's start-up confirmation; an unknown id is no error. Takes the database lock.
Status clear_mcp_startup_digest(const db::ManagerDb& db, std::string_view id);

// Secret reference -> configured (a stored secret that is not blank), for every reference of the
// record, ascending. Reads the record under the database lock and the secrets after releasing it.
// A malformed reference is Invalid "MCP secrets must reference a key named mcp.*"; any failure to
// read a secret is Other "无法读取 MCP 凭据状态". No secret value leaves this function.
Result<std::map<std::string, bool>> read_mcp_credential_status(const db::ManagerDb& db,
                                                               const credentials::SecretService& secrets,
                                                               std::string_view id);

}  // namespace vlm::mcp_servers
