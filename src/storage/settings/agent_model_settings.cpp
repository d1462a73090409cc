#include "storage/settings/agent_model_settings.hpp"

#include <algorithm>
#include <set>
#include <string_view>

#include "core/util/text_checks.hpp"
#include "storage/settings/stored_forms.hpp"

namespace vlm::settings {

AgentModelSettings model_settings_from_stored(const StoredAgentModelSettings& stored) {
  AgentModelSettings entry;
  entry.id = stored.id;
  // The name is kept as typed (not trimmed); the checks refuse a name with outer white space.
  entry.display_name = stored.display_name && util::has_non_white_space(*stored.display_name) ? *stored.display_name
                                                                                              : stored.id;
  if (stored.reasoning_levels) {
    entry.reasoning_levels = *stored.reasoning_levels;
  } else if (stored.reasoning_effort) {
    entry.reasoning_levels = {*stored.reasoning_effort};
  }
  return entry;
}

Status check_model_list(const std::vector<AgentModelSettings>& models) {
  std::set<std::string_view> ids;
  for (const auto& entry : models) {
    if (!util::is_valid_identifier_text(entry.display_name) || !util::is_valid_identifier_text(entry.id) ||
        !ids.insert(entry.id).second) {
      return fail(AppError::invalid(std::string(kInvalidModelListText)));
    }
  }
  for (const auto& entry : models) {
    std::set<ReasoningEffort> seen;
    for (auto level : entry.reasoning_levels) {
      if (!seen.insert(level).second) return fail(AppError::invalid(std::string(kDuplicateReasoningLevelText)));
    }
  }
  return {};
}

}  // namespace vlm::settings
