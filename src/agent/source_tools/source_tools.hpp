// The agent's source tools: `search_mods`, `list_mod_versions`, `resolve_mod` and
// `resolve_modrinth_dependency_graph` read the mod sources without asking; `download_mod` fetches
// a file that `resolve_mod` resolved in the same conversation or session into the Mods library,
// and `retry_mod_library_download` repeats the library import of a saved receipt. Both ask the
// user first (class `local_change`) and act only when what they would do still equals what the
// user approved. The tools reach the network (sources, downloads), manager.db (its lock, per
// read) and the downloads folder; they take no other lock.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "agent/tools/agent_tool.hpp"
#include "agent/tools/registry.hpp"
#include "storage/credentials/credential_store.hpp"
#include "storage/db/manager_db.hpp"
#include "storage/location/managed_roots.hpp"
#include "web/download_tasks/receipts.hpp"
#include "web/sources/resolution_store.hpp"

namespace vlm::agent {

inline constexpr std::string_view kSourceToolNames[] = {"search_mods",  "list_mod_versions",
                                                        "resolve_mod",  "resolve_modrinth_dependency_graph",
                                                        "download_mod", "retry_mod_library_download"};

// What the source tools are given when they are registered.
struct SourceToolServices {
  db::ManagerDb db;
  storage_location::ManagedRoots roots;
  // The key store behind the source API keys ("sources.curseforge", "sources.nexus", "sources.oruvo").
  std::shared_ptr<credentials::SecretBackend> secrets;
  // The process-wide store that `resolve_mod` fills and `download_mod` takes from.
  std::shared_ptr<sources::DownloadResolutionStore> resolutions;
  // The Mods library that receives finished downloads, asked on every download: it may be
  // registered after the tools. None (or null) makes the import fail and the receipt wait.
  std::function<std::shared_ptr<download_tasks::DownloadLibrary>()> library;
};

// The six tools in their registration order.
std::vector<std::shared_ptr<const AgentTool>> make_source_tools(const SourceToolServices& services);
// Enters the six tools in the registry; a refused name ends the registration with that error.
Status register_source_tools(ToolRegistry& registry, const SourceToolServices& services);

}  // namespace vlm::agent
