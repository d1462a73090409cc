// The single text of an MCP tool result, kept beside the agent tools for the remote platform
// clients that read results without structured content. Pure.
#pragma once

#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace vlm::agent {

// The text of a result whose "content" is exactly one {"type":"text","text":...} element; none
// for any other shape. A view into `result`.
std::optional<std::string_view> single_text_content(const nlohmann::json& result);

}  // namespace vlm::agent
