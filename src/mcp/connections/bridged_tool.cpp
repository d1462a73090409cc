/*
 * Turns one remote tool into an agent tool whose preview and execution are tied together. The
 * preview puts the arguments, server and tool name into a payload; execution compares the approved
 * payload with the call at hand and passes it to call_mcp_tool_budgeted only when they match. No
 * request is sent to the server before that.
 */
#include "mcp/connections/bridged_tool.hpp"

#include <nlohmann/json.hpp>

#include "core/json/record.hpp"
#include "core/json/value.hpp"
#include "mcp/client/tools.hpp"

namespace vlm::mcp {

agent::ToolDefinition BridgedMcpTool::definition() const { return bridge_tool_definition(config_.id, entry_); }

Result<agent::ToolPreview> BridgedMcpTool::preview(const agent::ToolContext& context,
                                                   const nlohmann::json& arguments) const {
  return preview_bridged_mcp_tool(*this, context, arguments);
}

Result<nlohmann::json> BridgedMcpTool::execute(const agent::ToolContext& context, const nlohmann::json& arguments,
                                               const agent::ToolPreview& preview) const {
  return execute_bridged_mcp_tool(*this, context, arguments, preview);
}

Result<agent::ToolPreview> preview_bridged_mcp_tool(const BridgedMcpTool& tool, const agent::ToolContext& context,
                                                    const nlohmann::json& arguments) {
  if (context.cancel.stop_requested()) return fail(AppError::cancelled());
  if (!arguments.is_object()) return fail(AppError::invalid(std::string(kBridgeArgumentsNotObjectText)));
  // Works on a copy, so the description is left out of the payload while the tool keeps its own
  // configuration.
  records::ServerConfig server = tool.config();
  server.description.reset();
  nlohmann::json payload = {
      {"arguments", arguments},     {"localFileWhitelistEnforced", false}, {"server", json::to_value(server)},
      {"tool", tool.remote_name()}, {"trust", "untrusted_external"},       {"warning", kBridgeWarningText},
  };
  return agent::ToolPreview{std::move(payload), kBridgedToolEffect, std::nullopt};
}

Result<nlohmann::json> execute_bridged_mcp_tool(const BridgedMcpTool& tool, const agent::ToolContext& context,
                                                nlohmann::json arguments, agent::ToolPreview approved) {
  const auto refuse = [] { return fail(AppError::denied(std::string(kBridgePreviewMismatchText))); };
  // Mirrors what preview_bridged_mcp_tool returns: no plan and this effect. A preview of another
  // kind stops here.
  if (approved.plan_id || approved.effect != kBridgedToolEffect) return refuse();
  const nlohmann::json& shown = approved.payload;
  // A payload without arguments yields null. Null arguments would equal it, but
  // call_mcp_tool_budgeted accepts only an object, so such a call is never sent.
  const nlohmann::json approved_arguments = shown.is_object() && shown.contains("arguments") ? shown.at("arguments")
                                                                                             : nlohmann::json();
  if (!json::json_values_equal(approved_arguments, arguments)) return refuse();
  // The type is tested before get_ref, which throws when the value is not a string.
  if (!shown.is_object() || !shown.contains("tool") || !shown.at("tool").is_string() ||
      shown.at("tool").get_ref<const std::string&>() != tool.remote_name()) {
    return refuse();
  }
  return call_mcp_tool_budgeted(tool.session(), tool.remote_name(), std::move(arguments), context.cancel);
}

}  // namespace vlm::mcp
