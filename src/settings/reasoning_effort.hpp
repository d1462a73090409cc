// The reasoning levels a model may offer, in their fixed order. In JSON a level is its name as a
// lower-case string, matched exactly.
#pragma once

#include <string_view>

#include "json/describe.hpp"

namespace vlm::settings {

enum class ReasoningEffort : std::uint8_t { None, Minimal, Low, Medium, High, Xhigh, Max, Ultra };

}  // namespace vlm::settings

template <>
struct vlm::json::Enum<vlm::settings::ReasoningEffort> {
  static constexpr std::string_view names[] = {"none", "minimal", "low", "medium", "high", "xhigh", "max", "ultra"};
};
