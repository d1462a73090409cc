// The maker platform API key of manager publication: reading it, binding a preview to it by a
// one-way digest, and proving later that the key stored now is still the bound one. Every copy of
// the key held here is overwritten with zeros before it is released. Takes the database lock
// (registration check of the secret) and then the store's; never across a remote call.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error/app_error.hpp"
#include "records/publication.hpp"
#include "storage/credentials/secret_refs.hpp"
#include "web/download_tasks/version_order.hpp"

namespace vlm::manager_publication {

// Names the manager plug-in publication credential and ends in its version: 44 ASCII characters.
inline constexpr std::string_view kCredentialBindingLabel = "vlm.manager-plugin-publication-credential.v1";
static_assert(kCredentialBindingLabel.size() == 44);

inline constexpr std::string_view kCredentialsUnreadableText = download_tasks::kPlatformKeyUnreadableText;
inline constexpr std::string_view kMissingPlatformKeyText = download_tasks::kMissingPlatformApiKeyText;
inline constexpr std::string_view kCredentialChangedText = "Marrowick发布凭据已更改，请重新预览";
inline constexpr std::string_view kLegacyPreviewText = "请使用最新流程重新预览此插件发布";

// The API key text; wiped when it goes. Move only.
class PlatformKey {
 public:
  PlatformKey() = default;
  explicit PlatformKey(std::string text) : text_(std::move(text)) {}
  PlatformKey(PlatformKey&& other) noexcept;
  PlatformKey& operator=(PlatformKey&& other) noexcept;
  PlatformKey(const PlatformKey&) = delete;
  PlatformKey& operator=(const PlatformKey&) = delete;
  ~PlatformKey();

  const std::string& text() const { return text_; }
  // Wipes the key now; the object then holds an empty text.
  void wipe();

 private:
  std::string text_;
};

// The key stored under "mcp.marrowick_http.api_key": none when nothing is stored or the value is
// empty, over 8192 bytes or holds a control character (the refused value is wiped); Other
// "无法读取 Marrowick凭据" when the store fails (its own error is dropped).
Result<std::optional<PlatformKey>> read_marrowick_api_key(const credentials::SecretService& secrets);

// 64 lower-case hex digits: SHA-256 of the label, one zero byte and the key's bytes.
std::string publication_credential_digest(std::string_view key);

// The key stored now, when its binding is `expected` byte for byte; Conflict
// "Marrowick发布凭据已更改，请重新预览" when there is none or it is another.
Result<PlatformKey> ensure_publication_credential_unchanged(std::string_view expected,
                                                            const credentials::SecretService& secrets);

// The snapshot's binding; Conflict "请使用最新流程重新预览此插件发布" for a preview without one.
Result<std::string> credential_changed_error(const records::ManagerPublicationPreview& preview);

}  // namespace vlm::manager_publication
