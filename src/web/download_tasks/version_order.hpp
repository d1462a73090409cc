// Small helpers for the plug-in catalog and the publication code: the precedence order of version
// texts, a search for a text anywhere in a JSON value, and a credential source that exposes only
// the publication connection's API key. Pure, except the credential source's held key.
#pragma once

#include <compare>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "storage/credentials/credential_store.hpp"

namespace vlm::download_tasks {

inline constexpr std::string_view kPlatformApiKeyRef = "mcp.marrowick_http.api_key";

struct VersionParts {
  std::string_view core;
  std::optional<std::string_view> pre_release;
};

// Cuts the build part ("+...") and splits the rest at its first "-".
VersionParts split_version(std::string_view version);
// Semantic-version precedence. Core identifiers compare by length, then byte by byte; a missing
// core identifier counts as 0, so 1.2 < 1.2.1 and 1.2 == 1.2.0. A release is greater than its
// pre-releases; pre-release identifiers compare numerically or by bytes, numeric first.
std::strong_ordering compare_versions(std::string_view a, std::string_view b);

// True when the text occurs in a string or a member name anywhere in the value; an empty text
// is never contained.
bool json_contains_text(const nlohmann::json& value, std::string_view text);

// A platform API key the program will send: 1 to 8192 bytes of UTF-8 without C0 or C1 controls
// (nor DEL).
inline constexpr std::size_t kMaxPlatformApiKeyBytes = 8192;
// What every road to the platform says when the key cannot be read, or is not there to be used.
inline constexpr std::string_view kPlatformKeyUnreadableText = "无法读取 Marrowick凭据";
inline constexpr std::string_view kMissingPlatformApiKeyText = "请先在设置中配置 Marrowick API Key";
bool is_usable_platform_api_key(std::string_view key);

// Holds the platform API key and answers only its own reference; every write is refused with
// Denied "发布连接使用只读凭据". The held copy is overwritten with zeros when the source goes.
class ReadOnlyPlatformCredentials final : public credentials::SecretBackend {
 public:
  explicit ReadOnlyPlatformCredentials(std::string api_key) : api_key_(std::move(api_key)) {}
  ~ReadOnlyPlatformCredentials() override;
  ReadOnlyPlatformCredentials(const ReadOnlyPlatformCredentials&) = delete;
  ReadOnlyPlatformCredentials& operator=(const ReadOnlyPlatformCredentials&) = delete;
  Result<std::optional<std::string>> load_secret_value(std::string_view name) const override;
  Status store_secret(std::string_view name, std::string_view value) override;

 private:
  std::string api_key_;
};

}  // namespace vlm::download_tasks
