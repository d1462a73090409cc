// AppSettings: the model service, the configured models, the default permission mode, the API-key
// reference and the onboarding flag, kept as six rows of manager.db's settings table.
#pragma once

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/error/app_error.hpp"
#include "core/json/describe.hpp"
#include "storage/db/manager_db.hpp"
#include "storage/settings/agent_model_settings.hpp"
#include "storage/settings/permission_mode.hpp"

namespace vlm::settings {

inline constexpr std::string_view kDefaultPermissionMode = kRequestApproval;
inline constexpr std::size_t kMaxModelBytes = 256;
inline constexpr std::string_view kInvalidModelNameText = "无效的模型名称";

// The maker's model gateway ("https://<gateway host>/v1"); the host is a build setting.
std::string default_model_base_url();

struct AppSettings {
  std::string base_url = default_model_base_url();
  std::string model;
  std::vector<AgentModelSettings> models;
  std::string permission_mode = std::string(kDefaultPermissionMode);
  // The name of the secret reference under which the model service's API key is stored; never
  // the key itself.
  std::optional<std::string> api_key_ref;
  bool onboarding_completed = false;

  bool operator==(const AppSettings&) const = default;
};

AppSettings default_app_settings();

// The first failed check of the settings, in a fixed order (base address, model, model list,
// levels, permission mode, API-key reference), as an Invalid error.
Status validate_setting_value(const AppSettings& settings);

// Reads an AppSettings JSON text the way the front end sends it (keys it does not declare refused,
// a missing key takes its default, each model entry converted from its stored form). A reading
// failure is a Json error with the reader's text. Does not validate.
Result<AppSettings> read_app_settings_text(std::string_view text);

// The compact JSON text, keys in declaration order.
std::string write_app_settings(const AppSettings& settings);

// The compact JSON text of one of the six members, as its settings row holds it.
std::string app_setting_text(const AppSettings& settings, std::string_view key);

// The current settings, validated. A stored row that is not JSON or has the wrong type is a Json
// error naming the row's key; an API-key reference that is not registered reads as none.
// Takes the database lock for the reads and the registration test.
Result<AppSettings> load_app_settings(const db::ManagerDb& db);

// Validates and writes all six rows in one transaction (nothing is written on any failure).
// Never reads the stored rows, so a damaged row is repaired by the next valid save.
// Takes the database lock.
Status update_app_settings(const db::ManagerDb& db, const AppSettings& settings);

}  // namespace vlm::settings

template <>
struct vlm::json::Record<vlm::settings::AppSettings> {
  using T = vlm::settings::AppSettings;
  static constexpr std::string_view name = "AppSettings";
  static constexpr auto fields = std::tuple{
      field("base_url", &T::base_url),       field("model", &T::model),
      field("models", &T::models),           field("permission_mode", &T::permission_mode),
      field("api_key_ref", &T::api_key_ref), field("onboarding_completed", &T::onboarding_completed)};
};
