// The agent's `publish_plugin` tool: one committed adapter draft or one installed adapter package
// becomes a manager plug-in publication for the maker platform. The preview runs the preparation
// the front end's command runs (the platform is only read, the model writes the listing) and
// stores the record as 'intended'; that stored record is what the user approves. The execution
// hands the approved record to the publishing body the command runs, which sends it at most once.
// Both reach manager.db, the package files, the credential store, the model service and the
// platform, and run on the calling turn's thread with its stop token, so cancelling the turn stops
// them where they can stop. The local MCP server does not export the tool.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include <nlohmann/json_fwd.hpp>

#include "agent/tools/agent_tool.hpp"
#include "agent/tools/registry.hpp"
#include "core/error/app_error.hpp"
#include "core/json/describe.hpp"
#include "model/manager_publication/remote.hpp"

namespace vlm::agent {

inline constexpr std::string_view kPublicationToolName = "publish_plugin";
inline constexpr std::uint8_t kPublicationEffectClass = kOutboundEffect;
// The one refusal of arguments that do not name exactly one package.
inline constexpr std::string_view kPublishArgsText = "请只提供 draft_id 或 slug 中的一项";
inline constexpr std::string_view kPublicationApprovalMismatchText = "发布审批类型不匹配";

// The tool's arguments; undeclared keys are refused, an absent key and null both mean none.
struct PublishArgs {
  std::optional<std::string> draft_id;
  std::optional<std::string> slug;

  bool operator==(const PublishArgs&) const = default;
};

// The arguments when they read as PublishArgs and name exactly one package whose text is not
// blank (after trimming white space; the text itself is handed on untrimmed); otherwise Invalid
// "请只提供 draft_id 或 slug 中的一项".
Result<PublishArgs> read_publish_args(const nlohmann::json& arguments);

// The fixed definition, class 5.
ToolDefinition publication_tool_definition();

// Over the manager publication's context: manager.db and the data root, the credential store and
// the platform connector.
std::shared_ptr<const AgentTool> make_publication_tool(manager_publication::ManagerPublicationContext services);
// Enters the tool in one call; the registry's refusal registers nothing.
Status register_publication_tool(ToolRegistry& registry, manager_publication::ManagerPublicationContext services);

}  // namespace vlm::agent

template <>
struct vlm::json::Record<vlm::agent::PublishArgs> {
  using T = vlm::agent::PublishArgs;
  static constexpr std::string_view name = "PublishArgs";
  static constexpr auto fields = std::tuple{field("draft_id", &T::draft_id), field("slug", &T::slug)};
};
