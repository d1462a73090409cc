// One row of mcp_servers as the preset code reads it back, and the test whether the Playwright
// row is still the untouched built-in preset.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/app_error.hpp"
#include "storage/db/connection.hpp"
#include "storage/mcp_presets/definitions.hpp"

namespace vlm::mcp_presets {

struct StoredServer {
  std::string id;
  std::string name;
  Transport transport = Transport::Stdio;
  std::optional<std::string> command;
  std::vector<std::string> args;
  std::optional<std::string> url;
  std::map<std::string, std::string> env_secret_refs;
  std::optional<std::string> bearer_secret_ref;
  // False for a plug-in row whose plug-in is switched off or failed validation.
  bool enabled = false;
  bool builtin = false;
  std::optional<std::string> credential_url;
  std::optional<std::string> plugin_slug;
  std::optional<std::string> description;
};

// Reads the row `id`. A missing row is NotFound "MCP server"; an unknown transport or an argument
// list or environment map that is not the JSON it should be fails as a Db error. The caller holds
// the database lock.
Result<StoredServer> select_mcp_servers(db::Connection& conn, std::string_view id);

// True only for the built-in "Playwright MCP" row run as "vlm-playwright" over stdio, with no
// address, credential page, secrets or owning plug-in, whose arguments are exactly the default
// list for `folder`. Its enabled flag and description do not matter.
bool is_default_playwright_preset(const StoredServer& server, std::string_view folder);

}  // namespace vlm::mcp_presets
