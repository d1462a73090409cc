// The user's wish that the local MCP server start with the program, kept as the settings row
// "mcp.local_server.startup_requested" (the literal true while set). Each operation takes the lock
// for its one statement.
#pragma once

#include <optional>
#include <string>

#include "core/error/app_error.hpp"
#include "storage/db/manager_db.hpp"

namespace vlm::settings {

// The stored text, or none when the wish is not recorded.
Result<std::optional<std::string>> read_local_mcp_startup_preference(const db::ManagerDb& db);
Status set_local_mcp_startup_preference(const db::ManagerDb& db);
Status clear_local_mcp_startup_preference(const db::ManagerDb& db);

}  // namespace vlm::settings
