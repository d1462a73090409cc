// An outside MCP server's tool as an agent tool: the preview shows exactly what goes where and
// marks it untrusted; the execution runs only the call its approved preview showed.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "agent/tools/agent_tool.hpp"
#include "mcp/catalog/catalog.hpp"
#include "mcp/client/session.hpp"
#include "records/mcp_server.hpp"

namespace vlm::mcp {

inline constexpr std::string_view kBridgeArgumentsNotObjectText = "MCP 参数必须是对象";
inline constexpr std::string_view kBridgePreviewMismatchText = "MCP execution does not match its external approval preview";
inline constexpr std::string_view kBridgeWarningText =
    "External MCP may change remote state. Stdio runs with OS user privileges and can bypass local file guards. No "
    "remote annotation is trusted.";

class BridgedMcpTool final : public agent::AgentTool {
 public:
  BridgedMcpTool(records::ServerConfig config, McpSession session, BridgedToolEntry entry)
      : config_(std::move(config)), session_(std::move(session)), entry_(std::move(entry)) {}

  agent::ToolDefinition definition() const override;
  Result<agent::ToolPreview> preview(const agent::ToolContext& context, const nlohmann::json& arguments) const override;
  Result<nlohmann::json> execute(const agent::ToolContext& context, const nlohmann::json& arguments,
                                 const agent::ToolPreview& preview) const override;

  const records::ServerConfig& config() const { return config_; }
  const McpSession& session() const { return session_; }
  const std::string& remote_name() const { return entry_.remote_name; }

 private:
  records::ServerConfig config_;
  McpSession session_;
  BridgedToolEntry entry_;
};

// {"arguments","localFileWhitelistEnforced","server","tool","trust","warning"}, no plan, class 3.
Result<agent::ToolPreview> preview_bridged_mcp_tool(const BridgedMcpTool& tool, const agent::ToolContext& context,
                                                    const nlohmann::json& arguments);
// Denied "MCP execution does not match its external approval preview" unless `approved` is a
// bridge preview of exactly these arguments and this tool; then the budgeted call.
Result<nlohmann::json> execute_bridged_mcp_tool(const BridgedMcpTool& tool, const agent::ToolContext& context,
                                                nlohmann::json arguments, agent::ToolPreview approved);

}  // namespace vlm::mcp
