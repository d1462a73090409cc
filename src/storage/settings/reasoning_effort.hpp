// The reasoning levels a model may offer, in their fixed order. In JSON a level is its name as a
// lower-case string, matched exactly; model catalogs also write it as an object whose one member
// is the level's name with the value null.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/json/describe.hpp"

namespace vlm::settings {

enum class ReasoningEffort : std::uint8_t { None, Minimal, Low, Medium, High, Xhigh, Max, Ultra };

// The level a JSON value names ("high", or {"high": null}); none for anything else.
std::optional<ReasoningEffort> reasoning_effort_from_json(const nlohmann::json& value);

// The levels one reasoning option of a model's metadata offers, in its order: only an object
// whose "type" is "effort" and whose "values" is an array contributes, and only the values that
// name a level.
std::vector<ReasoningEffort> effort_option_levels(const nlohmann::json& option);

}  // namespace vlm::settings

template <>
struct vlm::json::Enum<vlm::settings::ReasoningEffort> {
  static constexpr std::string_view names[] = {"none", "minimal", "low", "medium", "high", "xhigh", "max", "ultra"};
};
