/*
 * Joins two stores: a name is looked up in the database table first, and only a registered one is
 * asked of the backend for its value. Writing goes the other way round, so a new row appears only
 * after the backend has accepted the value.
 */
#include "storage/credentials/secret_refs.hpp"

#include <exception>

#include "core/util/time.hpp"
#include "storage/credentials/envelope.hpp"

namespace vlm::credentials {

namespace {

// ?1 is compared with both key and account, so a row whose account differs from its key counts as
// unregistered.
constexpr std::string_view kRegisteredSql =
    "SELECT EXISTS(SELECT 1 FROM secrets_ref WHERE key=?1 AND service=?2 AND account=?1)";
// Saving a name again updates its row instead of failing on the key.
constexpr std::string_view kRegisterSql =
    "INSERT INTO secrets_ref(key,service,account,updated_at) VALUES(?1,?2,?1,?3) "
    "ON CONFLICT(key) DO UPDATE SET service=excluded.service, account=excluded.account, "
    "updated_at=excluded.updated_at";
constexpr std::string_view kTaskIncompleteText = "凭据保存任务未完成";

}  // namespace

Result<bool> secret_ref_exists(db::Connection& conn, std::string_view name) {
  return conn.query_scalar<bool>(kRegisteredSql, {std::string(name), std::string(kSecretSchemeLabel)});
}

Result<std::optional<std::string>> SecretService::get_secret(std::string_view name) const {
  if (auto ok = check_entry_name(name); !ok) return fail(std::move(ok.error()));
  // The inner block frees the database lock before the backend is called.
  Result<bool> registered = false;
  {
    auto guard = db_.lock();
    registered = secret_ref_exists(guard.conn(), name);
  }
  if (!registered) return fail(std::move(registered.error()));
  if (!*registered) return std::optional<std::string>();
  return backend_->load_secret_value(name);
}

Status SecretService::set_secret_value(std::string_view name, std::string_view value) const {
  if (auto ok = check_entry_name(name); !ok) return ok;
  if (auto ok = backend_->store_secret(name, value); !ok) return ok;
  auto guard = db_.lock();
  auto written = guard->execute(kRegisterSql, {std::string(name), std::string(kSecretSchemeLabel), util::now_timestamp()});
  if (!written) return fail(std::move(written.error()));
  return {};
}

Status set_secret(const SecretService& service, const SetSecretArgs& args) {
  try {
    // An exception becomes a fixed error text; its own message is dropped.
    return service.set_secret_value(args.key, args.value);
  } catch (const std::exception&) {
    return fail(AppError::other(std::string(kTaskIncompleteText)));
  }
}

}  // namespace vlm::credentials
