// The host tools read_dir and read_file. In an agent conversation they page through folders and
// text files anywhere on the local disks; a path outside the data root and the registered roots
// needs the user's approval first (it previews as class 3 with the path it resolves to). Outside
// MCP hosts get the plain form: managed locations only, the first 2000 entries or lines, no
// paging.
#pragma once

#include <memory>

#include "agent/tools/agent_tool.hpp"

namespace vlm::agent {

inline constexpr std::uint8_t kOutsidePathEffect = kOutsideReachEffect;

std::shared_ptr<const AgentTool> make_read_dir_tool();
std::shared_ptr<const AgentTool> make_read_file_tool();

// The preview shared by the agent's path tools: class 0 for a managed path; for any other local
// path class 3, with the resolved path added to the payload as "resolved_path".
Result<ToolPreview> preview_agent_path(const ToolContext& context, const nlohmann::json& arguments);

}  // namespace vlm::agent
