// Secret references: settings and server records hold names; a name counts only while it is
// registered in manager.db's table secrets_ref, and its value lives in the credential store.
// The database lock and the store's lock are never held together.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error/app_error.hpp"
#include "storage/credentials/credential_store.hpp"
#include "storage/db/manager_db.hpp"

namespace vlm::credentials {

// Written into secrets_ref.service on every write and required on every read; never changes once
// rows exist.
inline constexpr std::string_view kSecretSchemeLabel = "vlm-credential-store:aes-256-gcm:v1";

// Whether `name` is registered with this layer's scheme. Runs one query on `conn`.
Result<bool> secret_ref_exists(db::Connection& conn, std::string_view name);

class SecretService {
 public:
  SecretService(db::ManagerDb db, std::shared_ptr<SecretBackend> backend)
      : db_(std::move(db)), backend_(std::move(backend)) {}

  // The stored text, or nothing when the reference is not registered or the store lacks it.
  // Takes the database lock for the registration test, then the store's lock.
  Result<std::optional<std::string>> get_secret(std::string_view name) const;
  // Stores the value first, then registers the reference. A failed store registers nothing.
  Status set_secret_value(std::string_view name, std::string_view value) const;

 private:
  db::ManagerDb db_;
  std::shared_ptr<SecretBackend> backend_;
};

// Arguments of the command set_secret.
struct SetSecretArgs {
  std::string key;
  std::string value;
};

// Body of the command set_secret (run on the blocking pool); its reply is JSON null.
Status set_secret(const SecretService& service, const SetSecretArgs& args);

}  // namespace vlm::credentials
