// The agent's three tools over the maker platform's catalog of adapter packages:
// `search_cloud_plugins` and `preview_cloud_plugin` only read the catalog (class 0) and mark what
// they show as untrusted; `import_cloud_plugin` previews by writing the chosen release as a draft
// whose write transaction waits for review, and once approved commits exactly that plan (class 2).
// The three share one catalog HTTP client. Catalog reads reach the network; the import takes the
// plug-in workflow lock and the file-transaction lock through the draft and plan operations. The
// tools are for agent conversations only: the local MCP server does not export them.
#pragma once

#include <array>
#include <memory>
#include <string_view>
#include <vector>

#include "agent/tools/agent_tool.hpp"
#include "agent/tools/registry.hpp"
#include "core/error/app_error.hpp"
#include "files/transaction/context.hpp"

namespace vlm::manager_catalog {
struct CatalogClient;
}

namespace vlm::agent {

// Registration order.
inline constexpr std::array<std::string_view, 3> kCatalogToolNames = {"search_cloud_plugins", "preview_cloud_plugin",
                                                                      "import_cloud_plugin"};
inline constexpr std::size_t kCatalogSearchPageSize = 20;

struct CatalogToolServices {
  transaction::TransactionContext transactions;
};

// The three tools over one client, in registration order.
std::vector<std::shared_ptr<const AgentTool>> make_catalog_tools(
    std::shared_ptr<const manager_catalog::CatalogClient> client, const CatalogToolServices& services);

// Builds the catalog client first: when that fails, Net with its text and nothing is registered.
// Then the three tools in one call; the registry's refusal registers none.
Status register_catalog_tools(ToolRegistry& registry, const CatalogToolServices& services);

}  // namespace vlm::agent
