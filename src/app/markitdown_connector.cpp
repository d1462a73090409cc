#include "app/markitdown_connector.hpp"

#include "storage/mcp_servers/registry.hpp"

namespace vlm::app {

attachments::MarkitdownConnector markitdown_connector(shell::App& app, const db::ManagerDb& db) {
  if (const auto* registered = app.try_state<MarkitdownConnectorState>(); registered != nullptr && registered->connect) {
    return registered->connect;
  }
  return [db](std::stop_token cancel) -> Result<std::shared_ptr<attachments::MarkitdownSession>> {
    if (cancel.stop_requested()) return fail(AppError::cancelled());
    auto digest = [&] {
      auto guard = db.lock();
      return mcp_servers::read_startup_digest(guard.conn(), attachments::kMarkitdownServerId);
    }();
    if (!digest) return fail(std::move(digest.error()));
    if (!*digest) return fail(AppError::denied(std::string(kNoStartAuthorisationText)));
    return fail(AppError::unsupported(std::string(kNoMcpSessionsText)));
  };
}

}  // namespace vlm::app
