// The credential store: secrets sealed with AES-256-GCM in "credentials.json" of the folder
// "private" of the fixed application folder, under a 256-bit key kept in a ".env" key file.
// Opened once at start-up; reads and writes are serialised by the store's own lock and never
// while the manager.db lock is held. Touches the disk (folder "private") and the random source.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error/app_error.hpp"

namespace vlm::credentials {

inline constexpr std::string_view kPrivateDirName = "private";
inline constexpr std::string_view kKeyFileName = ".env";
inline constexpr std::string_view kStoreFileName = "credentials.json";
inline constexpr std::uint64_t kMaxStoreFileBytes = 5242880;
inline constexpr std::size_t kMaxStoreEntries = 128;

// What the secret-reference layer needs of a store.
class SecretBackend {
 public:
  virtual ~SecretBackend() = default;
  // The value stored under `name`, or nothing when there is no such entry.
  virtual Result<std::optional<std::string>> load_secret_value(std::string_view name) const = 0;
  // Seals and saves `value` under `name`. On failure the store, in memory and on disk, is as before.
  virtual Status store_secret(std::string_view name, std::string_view value) = 0;
};

class CredentialStore final : public SecretBackend {
 public:
  ~CredentialStore() override;
  CredentialStore(const CredentialStore&) = delete;
  CredentialStore& operator=(const CredentialStore&) = delete;

  Result<std::optional<std::string>> load_secret_value(std::string_view name) const override;
  Status store_secret(std::string_view name, std::string_view value) override;

  const std::filesystem::path& store_file() const;

  struct Impl;

 private:
  explicit CredentialStore(std::unique_ptr<Impl> impl);
  friend Result<std::shared_ptr<CredentialStore>> open_credential_store(const std::filesystem::path&,
                                                                        const std::optional<std::string>&);
  std::unique_ptr<Impl> impl_;
};

// Opens the store of the canonical fixed application folder `app_folder`, creating the folder
// "private" (mode 0700), a new key file and an empty store on the very first start. The key file
// is ".env" in "private" unless the environment variable VLM_STORE_ENV_FILE names another.
Result<std::shared_ptr<CredentialStore>> credential_store_open(const std::filesystem::path& app_folder);

// As above with the value of VLM_STORE_ENV_FILE given (nullopt: not set).
Result<std::shared_ptr<CredentialStore>> open_credential_store(const std::filesystem::path& app_folder,
                                                               const std::optional<std::string>& env_file_setting);

}  // namespace vlm::credentials
