// The test whether the stored Playwright row is still the untouched built-in preset.
#pragma once

#include <string_view>

#include "records/mcp_server.hpp"

namespace vlm::mcp_presets {

// True only for the built-in "Playwright MCP" row run as "vlm-playwright" over stdio, with no
// address, credential page, secrets or owning plug-in, whose arguments are exactly the default
// list for `folder`. Its enabled flag and description do not matter.
bool is_default_playwright_preset(const records::ServerConfig& server, std::string_view folder);

}  // namespace vlm::mcp_presets
