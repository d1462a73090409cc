// The agent's six adapter-package tools: `list_plugin_packages` and `read_plugin_package` read the
// installed packages, `write_plugin_draft` writes a draft through a reviewed file transaction,
// `list_plugin_drafts` lists the committed drafts, `validate_plugin` checks one and
// `install_plugin` installs it through its own reviewed plan. The two that change files store
// their plan while previewing; their execution approves and applies exactly that plan, then
// brings the plug-in registry and the skills back in line. Bodies run on the calling thread,
// guarded, and take the plug-in workflow lock, the skills lock and the file-transaction lock
// through the operations they call.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "agent/tools/agent_tool.hpp"
#include "agent/tools/registry.hpp"
#include "core/error/app_error.hpp"
#include "files/transaction/context.hpp"

namespace vlm::agent {

// Registration order.
inline constexpr std::array<std::string_view, 6> kPluginToolNames = {"list_plugin_packages", "read_plugin_package",
                                                                     "write_plugin_draft",   "list_plugin_drafts",
                                                                     "validate_plugin",      "install_plugin"};

inline constexpr std::string_view kUntrustedInstructions = "untrusted_instructions";

struct PluginToolServices {
  // The agent's context: plans it stores are plain "files" plans.
  transaction::TransactionContext transactions;
};

// The fixed definition of a plug-in tool; NotFound "工具未注册: {name}" for another name.
Result<ToolDefinition> plugin_tool_definition(std::string_view name);

// The text under `key` when the arguments are an object holding a JSON string there; else Invalid
// "缺少字符串参数: {key}".
Result<std::string> required_string_arg(const nlohmann::json& arguments, std::string_view key);

// The six tools in registration order.
std::vector<std::shared_ptr<const AgentTool>> make_plugin_tools(const PluginToolServices& services);
// Enters the six in one call; the registry's refusal registers none.
Status register_plugin_tools(ToolRegistry& registry, const PluginToolServices& services);

}  // namespace vlm::agent
