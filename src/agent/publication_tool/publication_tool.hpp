// The agent's `publish_plugin` tool: one committed adapter draft or one installed adapter package
// becomes a manager plug-in publication for the maker platform. The preview runs the shared
// preparation (the platform is only read, the model writes the listing) and stores the record as
// 'intended'; that stored record is what the user approves. The execution hands the approved
// record to the shared publishing body, which sends it at most once. Both bodies are given at
// construction; they reach manager.db, the credential store, the model service and the platform,
// and run on the calling turn's thread with its stop token. The local MCP server does not export
// the tool.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "agent/tools/agent_tool.hpp"
#include "agent/tools/registry.hpp"
#include "core/error/app_error.hpp"
#include "records/publication.hpp"

namespace vlm::agent {

inline constexpr std::string_view kPublicationToolName = "publish_plugin";
inline constexpr std::uint8_t kPublicationEffectClass = 5;  // outbound data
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

struct PublicationToolServices {
  // The preparation of a publication (exactly one of the two keys set), stored as 'intended' or
  // found again by its digest; the stop token is the tool call's.
  std::function<Result<records::PublicationRecord>(const PublishArgs&, std::stop_token)> prepare;
  // The publication of an approved record (the approval stands in for the dialog's confirmation):
  // sent at most once, the record as it stands afterwards.
  std::function<Result<records::PublicationRecord>(const records::PublicationRecord&, std::stop_token)> publish;
};

// The fixed definition, class 5.
ToolDefinition publication_tool_definition();

std::shared_ptr<const AgentTool> make_publication_tool(PublicationToolServices services);
// Enters the tool in one call; the registry's refusal registers nothing.
Status register_publication_tool(ToolRegistry& registry, PublicationToolServices services);

}  // namespace vlm::agent

template <>
struct vlm::json::Record<vlm::agent::PublishArgs> {
  using T = vlm::agent::PublishArgs;
  static constexpr std::string_view name = "PublishArgs";
  static constexpr auto fields = std::tuple{field("draft_id", &T::draft_id), field("slug", &T::slug)};
};
