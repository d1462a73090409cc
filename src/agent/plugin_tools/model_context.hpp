// Keeping adapter-package texts out of what the model is sent: a written draft carries both texts
// in the call's arguments and again in its result. The turn loop stores a small receipt as the
// tool message of write_plugin_draft, validate_plugin and install_plugin, and before each model
// request the arguments of every committed write_plugin_draft call are replaced by placeholders
// that say where the texts are. The full results stay in the events and the tool-call records.
// Pure.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace vlm::agent {

inline constexpr std::string_view kAdapterJsonPlaceholder =
    "[原文见回执 draftPath 下的 adapter.json；安装后用 read_plugin_package 读取]";
inline constexpr std::string_view kSkillMarkdownPlaceholder =
    "[原文见回执 draftPath 下的 SKILL.md；安装后用 read_plugin_package 读取]";

// The receipt stored for the model in place of a successful result of write_plugin_draft,
// validate_plugin or install_plugin; none for every other tool. A key missing from the result is
// null in the receipt.
std::optional<nlohmann::json> summarize_plugin_tool_result(std::string_view tool_name, const nlohmann::json& result);

// Rewrites, in place, the arguments of each write_plugin_draft call whose own tool message (among
// the tool messages right after its assistant message) reports a committed draft with a path.
// Whether any call changed.
bool compact_plugin_draft_calls(std::vector<nlohmann::json>& messages);

}  // namespace vlm::agent
