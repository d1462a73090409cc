/*
 * Decides whether an MCP connect may start and whether a live connection can be reused. A user's
 * start rests on an acknowledgement, an automatic one on the digest stored for the id; both
 * validate the record first and return it unchanged on success. The reuse check looks at one table
 * entry and takes no lock itself.
 */
#include "mcp/connections/table.hpp"

#include <algorithm>

#include "storage/mcp_servers/registry.hpp"

namespace vlm::mcp {

Result<records::ServerConfig> confirm_connect_config(const records::ServerConfig& config, bool acknowledged) {
  if (auto valid = records::validate_mcp_server_config(config); !valid) return fail(std::move(valid.error()));
  if (config.transport == records::McpTransport::Stdio && !acknowledged) {
    return fail(AppError::denied(std::string(kStdioAcknowledgementText)));
  }
  return config;
}

Result<records::ServerConfig> check_startup_authorisation(const db::ManagerDb& db, const records::ServerConfig& config) {
  if (auto valid = records::validate_mcp_server_config(config); !valid) return fail(std::move(valid.error()));
  const auto refused = [] { return fail(AppError::denied(std::string(kNoStartupAuthorisationText))); };
  if (!config.enabled) return refused();
  auto stored = [&] {
    // The guard lives inside this lambda, so the database lock is released before the digest is
    // computed and compared.
    auto guard = db.lock();
    return mcp_servers::read_startup_digest(guard.conn(), config.id);
  }();
  if (!stored) return fail(std::move(stored.error()));
  const auto expected = records::config_startup_digest(config);
  // No stored digest, another length and differing bytes all end in the same refusal; a failed
  // read has already returned its own error.
  if (!*stored || (*stored)->size() != expected.size() || !std::ranges::equal(**stored, expected)) return refused();
  return config;
}

Result<ReadyConnection> ready_connection_for(const ConnectionEntry* entry, const records::ServerConfig& expected) {
  if (entry != nullptr) {
    // An entry that is still starting gives null here and is refused like a missing one.
    if (const auto* ready = std::get_if<ReadyConnection>(entry);
        ready != nullptr && records::eq_mcp_server_config(ready->config, expected)) {
      return *ready;
    }
  }
  return fail(AppError::conflict(std::string(kReuseRefusedText)));
}

}  // namespace vlm::mcp
