/*
 * Supplies the function that a document conversion calls to get a MarkItDown session. A connector
 * registered with the application wins, then one over the live MCP connections, then a fallback
 * that can only explain why there is no session. The live connector clears an ended connection,
 * reads the server's record, connects and wraps the outcome in a session object with its own
 * handle on the connections.
 */
#include "app/markitdown_connector.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "mcp/catalog/catalog.hpp"
#include "mcp/client/tools.hpp"
#include "storage/mcp_servers/registry.hpp"

namespace vlm::app {
namespace {

constexpr std::string_view kConvertTool = "convert_to_markdown";

// The MarkItDown server's live connection as the document conversion uses it.
class ConnectedMarkitdown final : public attachments::MarkitdownSession {
 public:
  ConnectedMarkitdown(mcp::McpConnections connections, mcp::ReadyConnection ready)
      : connections_(std::move(connections)), ready_(std::move(ready)) {}

  // The ready connection lists tools under their bridged names, so the plain name is combined with
  // the server id before the search. The call below uses the plain name.
  bool offers_convert_to_markdown() const override {
    const std::string name = mcp::bridged_mcp_tool_name(attachments::kMarkitdownServerId, kConvertTool);
    return std::ranges::find(ready_.tool_names, name) != ready_.tool_names.end();
  }
  Result<nlohmann::json> call_convert_to_markdown(const nlohmann::json& arguments, std::stop_token cancel) override {
    return mcp::call_mcp_tool_budgeted(ready_.session, kConvertTool, arguments, cancel);
  }
  bool is_closed() const override { return mcp::session_ended(ready_.session); }
  // Only a failure is passed on; the value of a successful shutdown is dropped.
  Status shut_down() override {
    auto ended = mcp::shutdown_mcp_client_if_closed(connections_, attachments::kMarkitdownServerId);
    if (!ended) return fail(std::move(ended.error()));
    return {};
  }

 private:
  mcp::McpConnections connections_;
  mcp::ReadyConnection ready_;
};

}  // namespace

attachments::MarkitdownConnector mcp_markitdown_connector(mcp::McpConnections connections) {
  return [connections = std::move(connections)](
             std::stop_token cancel) -> Result<std::shared_ptr<attachments::MarkitdownSession>> {
    if (cancel.stop_requested()) return fail(AppError::cancelled());
    // Must come before the connect, which could otherwise meet the entry of a session that has
    // already ended.
    if (auto ended = mcp::shutdown_mcp_client_if_closed(connections, attachments::kMarkitdownServerId); !ended) {
      return fail(std::move(ended.error()));
    }
    // The lambda limits the guard's life: the database lock is released once the record is read,
    // so it is not held while the connect waits for a server.
    auto record = [&] {
      auto guard = connections.db().lock();
      return mcp_servers::select_mcp_servers(guard.conn(), attachments::kMarkitdownServerId);
    }();
    if (!record) return fail(std::move(record.error()));
    auto ready = mcp::connect_mcp_server(connections, *record, mcp::StartMode::Conversion, false, cancel);
    if (!ready) return fail(std::move(ready.error()));
    return std::make_shared<ConnectedMarkitdown>(connections, std::move(*ready));
  };
}

attachments::MarkitdownConnector markitdown_connector(shell::App& app, const db::ManagerDb& db) {
  // A registered state whose function is empty does not count, and the choice moves on to the live
  // connections.
  if (const auto* registered = app.try_state<MarkitdownConnectorState>(); registered != nullptr && registered->connect) {
    return registered->connect;
  }
  if (const auto* connections = app.try_state<mcp::McpConnections>(); connections != nullptr) {
    return mcp_markitdown_connector(*connections);
  }
  // Every path of this fallback fails. A stop gives Cancelled, a failed read its own error, a
  // missing authorisation Denied, and a present one Unsupported, since there are no connections to
  // start the server with.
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
