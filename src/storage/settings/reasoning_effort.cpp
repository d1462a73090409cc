#include "storage/settings/reasoning_effort.hpp"

#include <nlohmann/json.hpp>

#include "core/json/record.hpp"

namespace vlm::settings {

std::optional<ReasoningEffort> reasoning_effort_from_json(const nlohmann::json& value) {
  std::string_view name;
  if (value.is_string()) {
    name = value.get_ref<const std::string&>();
  } else if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) {
    name = value.begin().key();
  } else {
    return std::nullopt;
  }
  auto level = json::enum_from_text<ReasoningEffort>(name);
  if (!level) return std::nullopt;
  return *level;
}

std::vector<ReasoningEffort> effort_option_levels(const nlohmann::json& option) {
  std::vector<ReasoningEffort> levels;
  if (!option.is_object()) return levels;
  const auto type = option.find("type");
  const auto values = option.find("values");
  if (type == option.end() || *type != "effort" || values == option.end() || !values->is_array()) return levels;
  for (const auto& value : *values) {
    if (auto level = reasoning_effort_from_json(value)) levels.push_back(*level);
  }
  return levels;
}

}  // namespace vlm::settings
