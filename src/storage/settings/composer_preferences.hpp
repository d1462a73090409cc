// The last choices made in the agent page's message composer (model, reasoning level, permission
// mode), kept as one JSON object under the settings key "composer_preferences".
#pragma once

#include <optional>
#include <string>
#include <tuple>

#include "core/error/app_error.hpp"
#include "core/json/describe.hpp"
#include "storage/db/manager_db.hpp"
#include "storage/settings/reasoning_effort.hpp"

namespace vlm::settings {

struct ComposerPreferences {
  std::optional<std::string> model;
  std::optional<ReasoningEffort> reasoning_effort;
  std::optional<std::string> permission_mode;

  bool operator==(const ComposerPreferences&) const = default;
};

// The compact JSON text: all three keys in the order model, reasoning_effort, permission_mode,
// null for none.
std::string serialize_composer_preferences(const ComposerPreferences& preferences);

// Reads a ComposerPreferences JSON text (keys it does not declare refused, missing keys none).
Result<ComposerPreferences> read_composer_preferences_text(std::string_view text);

// Checks the model id ("无效的模型名称") and the permission mode ("无效的 permission_mode") and
// stores the preferences. Takes the lock for the one statement.
Status save_composer_preferences(const db::ManagerDb& db, const ComposerPreferences& preferences);

// The stored preferences, leniently: no row or a text that no longer reads gives all none, and a
// model id or permission mode that the checks refuse becomes none. Only a database failure is an
// error. Takes the lock for the one read.
Result<ComposerPreferences> read_composer_preferences(const db::ManagerDb& db);

}  // namespace vlm::settings

template <>
struct vlm::json::Record<vlm::settings::ComposerPreferences> {
  using T = vlm::settings::ComposerPreferences;
  static constexpr std::string_view name = "ComposerPreferences";
  // Defaulted so that the short array form (trailing values left out) also reads.
  static constexpr auto fields = std::tuple{field("model", &T::model).default_if_absent(),
                                            field("reasoning_effort", &T::reasoning_effort).default_if_absent(),
                                            field("permission_mode", &T::permission_mode).default_if_absent()};
};
