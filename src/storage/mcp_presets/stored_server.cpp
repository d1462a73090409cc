#include "storage/mcp_presets/stored_server.hpp"

#include "storage/mcp_presets/definitions.hpp"
#include "storage/mcp_presets/playwright.hpp"

namespace vlm::mcp_presets {

bool is_default_playwright_preset(const records::ServerConfig& server, std::string_view folder) {
  return server.id == kPlaywrightId && server.builtin && !server.plugin_slug && server.name == kPlaywrightName &&
         server.transport == records::McpTransport::Stdio && server.command == kPlaywrightCommand && !server.url &&
         !server.credential_url && !server.bearer_secret_ref && server.env_secret_refs.empty() &&
         server.args == playwright_default_args(folder);
}

}  // namespace vlm::mcp_presets
