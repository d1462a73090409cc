#include "storage/mcp_servers/record_ops.hpp"

#include "core/util/unicode_text.hpp"
#include "storage/mcp_servers/registry.hpp"

namespace vlm::mcp_servers {

namespace {
constexpr std::string_view kMalformedSecretRefText = "MCP secrets must reference a key named mcp.*";
}  // namespace

Status check_unchanged_server_row(db::Connection& conn, std::string_view id, std::int64_t changed) {
  if (changed != 0) return {};
  auto exists = conn.query_scalar<bool>("SELECT EXISTS(SELECT 1 FROM mcp_servers WHERE id=?1)", {id});
  if (!exists) return fail(std::move(exists.error()));
  if (*exists) return fail(AppError::denied(std::string(kPluginRowManualText)));
  return fail(AppError::not_found(std::string(kNotFoundText)));
}

Result<bool> update_mcp_server_record(const db::ManagerDb& db, const records::ServerConfig& edited) {
  if (auto valid = records::validate_mcp_server_config(edited); !valid) return fail(std::move(valid.error()));
  auto guard = db.lock();
  auto stored = select_mcp_servers(guard.conn(), edited.id);
  if (!stored) return fail(std::move(stored.error()));
  if (stored->plugin_slug) return fail(AppError::denied(std::string(kPluginOwnershipText)));
  if (records::eq_mcp_server_config(*stored, edited)) {
    if (stored->description != edited.description) {
      auto described = update_mcp_server_description(guard.conn(), edited.id, edited.description);
      if (!described) return fail(std::move(described.error()));
    }
    return false;
  }
  auto changed = update_mcp_server_row(guard.conn(), edited);
  if (!changed) return fail(std::move(changed.error()));
  if (auto ok = check_unchanged_server_row(guard.conn(), edited.id, *changed); !ok) return fail(std::move(ok.error()));
  return true;
}

Status clear_mcp_startup_digest(const db::ManagerDb& db, std::string_view id) {
  auto guard = db.lock();
  auto cleared = clear_mcp_startup_digest(guard.conn(), id);
  if (!cleared) return fail(std::move(cleared.error()));
  return {};
}

Result<std::map<std::string, bool>> read_mcp_credential_status(const db::ManagerDb& db,
                                                               const credentials::SecretService& secrets,
                                                               std::string_view id) {
  // The secret reads take the database lock themselves (the credential index lives in the same
  // database), so the record is read and the lock let go first.
  auto record = [&] {
    auto guard = db.lock();
    return select_mcp_servers(guard.conn(), id);
  }();
  if (!record) return fail(std::move(record.error()));

  std::vector<std::string> references;
  for (const auto& [variable, reference] : record->env_secret_refs) references.push_back(reference);
  if (record->bearer_secret_ref) references.push_back(*record->bearer_secret_ref);

  std::map<std::string, bool> status;
  for (const std::string& reference : references) {
    if (status.contains(reference)) continue;
    if (!records::is_valid_mcp_secret_ref(reference)) return fail(AppError::invalid(std::string(kMalformedSecretRefText)));
    auto secret = secrets.get_secret(reference);
    if (!secret) return fail(AppError::other(std::string(kCredentialStatusUnreadableText)));
    status.emplace(reference, secret->has_value() && !util::trim_white_space(**secret).empty());
  }
  return status;
}

}  // namespace vlm::mcp_servers
