// What the model and outside MCP hosts are told about the six source tools: names, descriptions,
// parameter schemas and effect classes, built anew on every request. Pure.
#pragma once

#include <string_view>

#include "agent/tools/agent_tool.hpp"

namespace vlm::agent {

// The agent definition of a source tool; NotFound for a name that is none of the six.
Result<ToolDefinition> source_tool_definition(std::string_view name);
// What the local MCP server offers: the agent definition, except for download_mod, which takes
// only "resolution_id" and at most one of "gameId" and "gameName" there.
Result<ToolDefinition> source_tool_mcp_definition(std::string_view name);

}  // namespace vlm::agent
