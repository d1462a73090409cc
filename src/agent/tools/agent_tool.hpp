// The agent's tool interface: every capability the model may use declares itself, previews a
// call (what it would do and which effect class governs it) and executes it. Tool objects are
// shared; a dispatcher holds its own reference for the whole call.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agent/approval/effect_class.hpp"
#include "core/error/app_error.hpp"

namespace vlm::agent {

struct ToolDefinition {
  std::string name;
  std::string description;
  nlohmann::json parameters;
  std::uint8_t effect = kReadOnlyEffect;  // an EffectClass (agent/approval/effect_class.hpp)
};

struct ToolPreview {
  nlohmann::json payload;                 // shown to the user when approval is asked
  std::uint8_t effect = kReadOnlyEffect;  // the EffectClass that governs this call
  // The stored file plan the preview prepared; the execution applies exactly this plan.
  std::optional<std::string> plan_id;
};

enum class ToolCaller { Desktop, Agent, Mcp };

// Turns a requested path into the absolute path a read may use, or the refusal.
using PathResolver = std::function<Result<std::string>(std::string_view requested)>;

// What tools reach the application's state through. Missing handles make the tools that need
// them fail.
struct ToolServices {
  // The data root and the registered game and user roots (never the credential area).
  PathResolver managed_paths;
  // Any absolute local path except the credential area: the agent's wider reach for reads.
  PathResolver any_local_path;
};

struct ToolContext {
  ToolCaller caller = ToolCaller::Agent;
  std::string caller_id;  // the conversation of an agent call, the connection of an MCP call
  // Path tools may reach outside the registered game roots (what they reach is then judged by
  // the preview's effect class).
  bool unrestricted_paths = false;
  ToolServices services;
  std::stop_token cancel;
  std::function<void(const nlohmann::json&)> progress;
};

// Who made a plan, a page task or a download: "desktop-tool", "agent:<conversation>" or
// "mcp:<connection>".
std::string owner_label(const ToolContext& context);

class AgentTool {
 public:
  virtual ~AgentTool() = default;
  virtual ToolDefinition definition() const = 0;
  // A kind the front end renders results of specially; none for most tools.
  virtual std::optional<std::string_view> host_tool_kind() const { return std::nullopt; }
  // What outside MCP hosts are offered; tools whose reach differs for them say so here.
  virtual ToolDefinition mcp_definition() const { return definition(); }
  // The canonical arguments text stored in place of what the model wrote; none keeps it.
  virtual std::optional<std::string> normalize_arguments(std::string_view /*raw*/) const { return std::nullopt; }
  // Default: the arguments are the payload and the declared effect governs.
  virtual Result<ToolPreview> preview(const ToolContext& /*context*/, const nlohmann::json& arguments) const {
    return ToolPreview{arguments, definition().effect};
  }
  virtual Result<nlohmann::json> execute(const ToolContext& context, const nlohmann::json& arguments,
                                         const ToolPreview& preview) const = 0;
};

}  // namespace vlm::agent
