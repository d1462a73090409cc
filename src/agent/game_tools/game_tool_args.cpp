/*
 * Builds the game tools' argument records from JSON through json::from_value, guided by the Record
 * specialisations in the header. The template body is visible only here, so other sources link
 * against the instantiations at the end.
 */
#include "agent/game_tools/game_tool_args.hpp"

#include <nlohmann/json.hpp>

#include "core/json/record.hpp"

namespace vlm::agent {

template <class T>
std::expected<T, json::ReadError> read_tool_args(const nlohmann::json& value) {
  return json::from_value<T>(value);
}

// A new argument record needs a line here besides its Record specialisation, or its callers will
// not link.
template std::expected<PageArgs, json::ReadError> read_tool_args<PageArgs>(const nlohmann::json&);
template std::expected<TargetArgs, json::ReadError> read_tool_args<TargetArgs>(const nlohmann::json&);
template std::expected<UpdateArgs, json::ReadError> read_tool_args<UpdateArgs>(const nlohmann::json&);
template std::expected<RegisterArgs, json::ReadError> read_tool_args<RegisterArgs>(const nlohmann::json&);
template std::expected<BindingArgs, json::ReadError> read_tool_args<BindingArgs>(const nlohmann::json&);
template std::expected<PreviewArgs, json::ReadError> read_tool_args<PreviewArgs>(const nlohmann::json&);
template std::expected<SearchArgs, json::ReadError> read_tool_args<SearchArgs>(const nlohmann::json&);
template std::expected<SearchApproval, json::ReadError> read_tool_args<SearchApproval>(const nlohmann::json&);

}  // namespace vlm::agent
