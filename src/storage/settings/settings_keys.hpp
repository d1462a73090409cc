// The keys of the settings table and the checks of keys that come from outside. Pure.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "core/error/app_error.hpp"

namespace vlm::settings {

// The six keys of AppSettings, in declaration order.
inline constexpr std::string_view kBaseUrlKey = "base_url";
inline constexpr std::string_view kModelKey = "model";
inline constexpr std::string_view kModelsKey = "models";
inline constexpr std::string_view kPermissionModeKey = "permission_mode";
inline constexpr std::string_view kApiKeyRefKey = "api_key_ref";
inline constexpr std::string_view kOnboardingCompletedKey = "onboarding_completed";
inline constexpr std::array<std::string_view, 6> kAppSettingsKeys{
    kBaseUrlKey, kModelKey, kModelsKey, kPermissionModeKey, kApiKeyRefKey, kOnboardingCompletedKey};

// The other keys the program keeps in the same table.
inline constexpr std::string_view kComposerPreferencesKey = "composer_preferences";
inline constexpr std::string_view kOnboardingInProgressKey = "onboarding_in_progress";
inline constexpr std::string_view kAppLocaleKey = "app_locale";
inline constexpr std::string_view kModOrganizationLocaleKey = "mod_organization_locale";
inline constexpr std::string_view kLocalMcpStartupRequestedKey = "mcp.local_server.startup_requested";

inline constexpr std::string_view kConversationKeyPrefix = "conversation.";
inline constexpr std::string_view kConversationKeySuffix = ".permission_mode";
inline constexpr std::size_t kMaxConversationIdBytes = 128;

inline constexpr std::string_view kUnsupportedSettingsKeyText = "不支持的设置键";

// What a key accepted by parse_settings_key names.
struct SettingsKey {
  enum class Kind { AppSetting, ConversationPermission };
  Kind kind;
  std::string key;
  // The conversation id of a ConversationPermission key.
  std::string conversation_id;
};

// Accepts the six AppSettings keys and "conversation.<id>.permission_mode" (id of 1 to 128 ASCII
// letters, digits, "-" or "_"); anything else is Invalid "不支持的设置键".
Result<SettingsKey> parse_settings_key(std::string_view key);

// The per-conversation permission key of a conversation.
std::string conversation_permission_key(std::string_view conversation_id);

// 1 to 128 bytes of ASCII letters, digits, ".", "-" or "_"; otherwise Invalid "无效的密钥引用".
Status check_secret_ref_key(std::string_view key);

}  // namespace vlm::settings
