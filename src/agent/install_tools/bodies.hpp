// The shared bodies of the eleven name-keyed install tools and of the two tools of their own, as
// install_tools.cpp wires them into tool objects. Private to this module.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "agent/install_tools/install_tools.hpp"

namespace vlm::agent::install_tools_detail {

// The context the body acts under: the file transactions of kind local_agent_files are open to it
// when the caller may operate them (always for rollback_transaction inside an agent conversation).
transaction::TransactionContext acting_context(const InstallToolServices& services, std::string_view name,
                                               const ToolContext& context);

Result<ToolPreview> preview_install_tool(std::string_view name, const nlohmann::json& arguments, const ToolContext& context,
                                         const transaction::TransactionContext& ctx);

Result<nlohmann::json> execute_install_tool(std::string_view name, const nlohmann::json& arguments,
                                            const ToolPreview& preview, const ToolContext& context,
                                            const transaction::TransactionContext& ctx);

Result<nlohmann::json> check_dependencies_tool(const nlohmann::json& arguments, const ToolContext& context,
                                               const transaction::TransactionContext& ctx);

Result<ToolPreview> preview_verify_tool(const nlohmann::json& arguments, const ToolContext& context,
                                        const transaction::TransactionContext& ctx);
Result<nlohmann::json> execute_verify_tool(const nlohmann::json& arguments, const ToolContext& context,
                                           const transaction::TransactionContext& ctx);

// The argument "request", null when absent.
const nlohmann::json& request_value(const nlohmann::json& arguments);

// A compact JSON text as a value (keys in ascending order); Json error.
Result<nlohmann::json> as_value(const std::string& text);

}  // namespace vlm::agent::install_tools_detail
