#include "storage/settings/settings_keys.hpp"

#include <algorithm>

#include "storage/credentials/envelope.hpp"

namespace vlm::settings {
namespace {

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool is_conversation_id(std::string_view id) {
  return !id.empty() && id.size() <= kMaxConversationIdBytes &&
         std::ranges::all_of(id, [](char c) { return is_ascii_alnum(c) || c == '-' || c == '_'; });
}

AppError unsupported_key() { return AppError::invalid(std::string(kUnsupportedSettingsKeyText)); }

}  // namespace

Result<SettingsKey> parse_settings_key(std::string_view key) {
  if (std::ranges::find(kAppSettingsKeys, key) != kAppSettingsKeys.end()) {
    return SettingsKey{SettingsKey::Kind::AppSetting, std::string(key), {}};
  }
  if (key.starts_with(kConversationKeyPrefix) && key.ends_with(kConversationKeySuffix) &&
      key.size() > kConversationKeyPrefix.size() + kConversationKeySuffix.size()) {
    const auto id = key.substr(kConversationKeyPrefix.size(),
                               key.size() - kConversationKeyPrefix.size() - kConversationKeySuffix.size());
    if (is_conversation_id(id)) {
      return SettingsKey{SettingsKey::Kind::ConversationPermission, std::string(key), std::string(id)};
    }
  }
  return fail(unsupported_key());
}

std::string conversation_permission_key(std::string_view conversation_id) {
  std::string key(kConversationKeyPrefix);
  key += conversation_id;
  key += kConversationKeySuffix;
  return key;
}

// The settings accept exactly the names the credential store accepts, so one rule serves both.
Status check_secret_ref_key(std::string_view key) { return credentials::check_entry_name(key); }

}  // namespace vlm::settings
