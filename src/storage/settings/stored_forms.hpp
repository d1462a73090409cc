// The forms in which settings arrive from the settings table and from the front end, before they
// become AppSettings and AgentModelSettings. Includes the full JSON header: meant for the .cpp
// files that read payloads.
#pragma once

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json/describe.hpp"
#include "storage/settings/app_settings.hpp"
#include "storage/settings/reasoning_effort.hpp"

namespace vlm::settings {

struct StoredAgentModelSettings {
  std::optional<std::string> display_name;
  std::string id;
  // Accepted and ignored: older front ends sent a token budget here.
  std::optional<nlohmann::json> context_budget;
  std::optional<std::vector<ReasoningEffort>> reasoning_levels;
  std::optional<ReasoningEffort> reasoning_effort;
};

// AppSettings as read: a missing key keeps its default, every element of `models` in stored form.
struct StoredAppSettings {
  std::string base_url = default_model_base_url();
  std::string model;
  std::vector<StoredAgentModelSettings> models;
  std::string permission_mode = std::string(kDefaultPermissionMode);
  std::optional<std::string> api_key_ref;
  bool onboarding_completed = false;
};

AppSettings app_settings_from_stored(const StoredAppSettings& stored);

}  // namespace vlm::settings

template <>
struct vlm::json::Record<vlm::settings::StoredAgentModelSettings> {
  using T = vlm::settings::StoredAgentModelSettings;
  static constexpr std::string_view name = "StoredAgentModelSettings";
  static constexpr auto fields = std::tuple{
      field("display_name", &T::display_name), field("id", &T::id), field("context_budget", &T::context_budget),
      field("reasoning_levels", &T::reasoning_levels), field("reasoning_effort", &T::reasoning_effort)};
};

template <>
struct vlm::json::Record<vlm::settings::StoredAppSettings> {
  using T = vlm::settings::StoredAppSettings;
  static constexpr std::string_view name = "AppSettings";
  static constexpr auto fields = std::tuple{field("base_url", &T::base_url).default_if_absent(),
                                            field("model", &T::model).default_if_absent(),
                                            field("models", &T::models).default_if_absent(),
                                            field("permission_mode", &T::permission_mode).default_if_absent(),
                                            field("api_key_ref", &T::api_key_ref),
                                            field("onboarding_completed", &T::onboarding_completed).default_if_absent()};
};
