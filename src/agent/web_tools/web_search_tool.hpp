// `web_search`: the model's search of the public web through the browser search script of the
// installed script runtime. Runs without approval (class 0) and is never offered to outside MCP
// hosts. One tool object holds the continuation cursors of every conversation's searches. Runs a
// child process per result page; takes no lock but the cursor store's own.
#pragma once

#include <memory>
#include <string_view>

#include "agent/tools/agent_tool.hpp"
#include "agent/tools/registry.hpp"
#include "web/search/script_runtime.hpp"

namespace vlm::agent {

inline constexpr std::string_view kWebSearchToolName = "web_search";
inline constexpr std::string_view kWebSearchArgsText = "web_search 只接受 query、count 和 cursor 参数";

std::shared_ptr<const AgentTool> make_web_search_tool(std::shared_ptr<const web_search::McpRuntime> runtime);
// Registers one web_search tool with an empty cursor store.
Status register_web_search_tool(ToolRegistry& registry, std::shared_ptr<const web_search::McpRuntime> runtime);

}  // namespace vlm::agent
