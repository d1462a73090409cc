// The models the user configured for the agent, as AppSettings holds and writes them, and the
// checks a list of them must pass. Pure.
#pragma once

#include <string>
#include <tuple>
#include <vector>

#include "core/error/app_error.hpp"
#include "core/json/describe.hpp"
#include "storage/settings/reasoning_effort.hpp"

namespace vlm::settings {

struct StoredAgentModelSettings;  // the form entries are read in: storage/settings/stored_forms.hpp

struct AgentModelSettings {
  std::string display_name;  // never blank
  std::string id;
  std::vector<ReasoningEffort> reasoning_levels;  // in the user's order; may be empty

  bool operator==(const AgentModelSettings&) const = default;
};

inline constexpr std::string_view kInvalidModelListText = "模型列表含有重复 ID 或无效配置";
inline constexpr std::string_view kDuplicateReasoningLevelText = "模型配置含有重复的思考等级";

// A blank or missing display name becomes the id; missing levels come from the single
// reasoning_effort when there is one; context_budget and reasoning_effort are dropped.
AgentModelSettings model_settings_from_stored(const StoredAgentModelSettings& stored);

// Every display name and id is a valid identifier and no id repeats ("模型列表含有重复 ID 或无效配置"),
// then no entry lists a level twice ("模型配置含有重复的思考等级"). Invalid errors.
Status check_model_list(const std::vector<AgentModelSettings>& models);

}  // namespace vlm::settings

template <>
struct vlm::json::Record<vlm::settings::AgentModelSettings> {
  using T = vlm::settings::AgentModelSettings;
  static constexpr std::string_view name = "AgentModelSettings";
  static constexpr auto fields = std::tuple{field("display_name", &T::display_name), field("id", &T::id),
                                            field("reasoning_levels", &T::reasoning_levels)};
};
