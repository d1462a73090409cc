// The preparation of download_mod, shared by its preview and its execution: the arguments read,
// the Mods-library game chosen and the stored resolution of this conversation or session found
// without being used up. Sweeps expired resolutions; reads manager.db under its lock per read.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "agent/tools/agent_tool.hpp"
#include "records/download.hpp"
#include "storage/db/manager_db.hpp"
#include "web/sources/resolution_store.hpp"

namespace vlm::agent {

struct PreparedModDownload {
  std::string resolution_id;
  sources::ResolvedFile file;  // a copy; the store keeps its entry
  // None only for an MCP call that names no game: the download then stays in the downloads folder.
  std::optional<records::NativeDownloadIntent> classification;
  // The resolution's public view, with "destination" and "classification" when a game is named.
  nlohmann::json preview;
};

// The owner under which resolve_mod records a resolution and download_mod finds it.
std::optional<std::string> resolution_owner(const ToolContext& context);

Result<PreparedModDownload> prepare_download_mod(sources::DownloadResolutionStore& store, const db::ManagerDb& db,
                                                 const ToolContext& context, const nlohmann::json& arguments);

}  // namespace vlm::agent
