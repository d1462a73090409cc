#include "model/manager_publication/credential.hpp"

#include "core/util/digest.hpp"
#include "core/util/unicode_text.hpp"
#include "core/util/utf8.hpp"
#include "storage/credentials/envelope.hpp"
#include "web/download_tasks/version_order.hpp"

namespace vlm::manager_publication {
namespace {

AppError credential_changed() { return AppError::conflict(std::string(kCredentialChangedText)); }

}  // namespace

PlatformKey::PlatformKey(PlatformKey&& other) noexcept : text_(std::move(other.text_)) { other.wipe(); }

PlatformKey& PlatformKey::operator=(PlatformKey&& other) noexcept {
  if (this != &other) {
    wipe();
    text_ = std::move(other.text_);
    other.wipe();
  }
  return *this;
}

PlatformKey::~PlatformKey() { wipe(); }

void PlatformKey::wipe() {
  credentials::wipe(text_);
  text_.clear();
}

Result<std::optional<PlatformKey>> read_marrowick_api_key(const credentials::SecretService& secrets) {
  auto stored = secrets.get_secret(download_tasks::kPlatformApiKeyRef);
  if (!stored) return fail(AppError::other(std::string(kCredentialsUnreadableText)));
  if (!*stored) return std::optional<PlatformKey>{};
  PlatformKey key(std::move(**stored));
  credentials::wipe(**stored);
  if (!download_tasks::is_usable_platform_api_key(key.text())) return std::optional<PlatformKey>{};
  return std::optional<PlatformKey>{std::move(key)};
}

std::string publication_credential_digest(std::string_view key) {
  util::Sha256 hash;
  hash.update(kCredentialBindingLabel);
  hash.update(std::string_view("\0", 1));
  hash.update(key);
  return hash.finish_hex();
}

Result<PlatformKey> ensure_publication_credential_unchanged(std::string_view expected,
                                                            const credentials::SecretService& secrets) {
  auto key = read_marrowick_api_key(secrets);
  if (!key) return fail(std::move(key.error()));
  if (!*key) return fail(credential_changed());
  if (publication_credential_digest((*key)->text()) != expected) return fail(credential_changed());
  return std::move(**key);
}

Result<std::string> credential_changed_error(const records::ManagerPublicationPreview& preview) {
  if (!preview.snapshot) return fail(AppError::conflict(std::string(kLegacyPreviewText)));
  return preview.snapshot->credential_binding;
}

}  // namespace vlm::manager_publication
