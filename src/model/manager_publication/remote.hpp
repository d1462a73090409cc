// What manager publication needs of the maker platform, without knowing how it is reached: a
// connected session that runs one of the platform's four plug-in tools at a time
// (`ManagerPluginRemote`), and the connector that opens one through a credential handle. The MCP
// side provides both; this layer and the agent's tools only hold them. Also the publication
// context every body of manager publication takes, and the sessions that can read only a checked
// key.
#pragma once

#include <functional>
#include <memory>
#include <stop_token>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/error/app_error.hpp"
#include "files/transaction/context.hpp"
#include "storage/credentials/credential_store.hpp"
#include "storage/credentials/secret_refs.hpp"

namespace vlm::manager_publication {

inline constexpr std::string_view kListOwnPluginsTool = "list_my_manager_plugins";
inline constexpr std::string_view kOwnPluginTextsTool = "get_my_manager_plugin_texts";
inline constexpr std::string_view kPublishPluginTool = "publish_manager_plugin";
inline constexpr std::string_view kPublishReleaseTool = "publish_manager_plugin_release";

// One connected session to the platform's MCP endpoint, used by one operation at a time and
// dropped when it ends (which closes the connection and wipes its key copy).
class ManagerPluginRemote {
 public:
  virtual ~ManagerPluginRemote() = default;
  // Runs the tool once and answers its result object; a refusal the platform stated in words is
  // NotFound, Invalid, Denied or Conflict, a cancellation Cancelled, every open outcome Other.
  virtual Result<nlohmann::json> run_manager_plugin_tool(std::string_view tool, const nlohmann::json& arguments,
                                                         std::stop_token cancel) = 0;
};

// Opens a session with the key the handle reads under "mcp.marrowick_http.api_key".
using ManagerRemoteConnector = std::function<Result<std::unique_ptr<ManagerPluginRemote>>(
    const credentials::SecretService& secrets, std::stop_token cancel)>;

// What the bodies of manager publication reach: manager.db and the data root (package readers),
// the credential store, and the platform connector.
struct ManagerPublicationContext {
  transaction::TransactionContext tx;
  std::shared_ptr<credentials::SecretBackend> credentials;
  ManagerRemoteConnector connect_remote;

  credentials::SecretService secrets() const { return credentials::SecretService(tx.db, credentials); }
};

// A session that can read only `key`: the connector is given a read-only credential source
// holding that key (any write through it is Denied "发布连接使用只读凭据").
Result<std::unique_ptr<ManagerPluginRemote>> open_manager_publication_session(const ManagerPublicationContext& ctx,
                                                                              std::string_view key, std::stop_token cancel);

// The key stored now must give `expected_binding` (Conflict "Marrowick发布凭据已更改，请重新预览"),
// then a session that can read only that key.
Result<std::unique_ptr<ManagerPluginRemote>> open_verified_publication_session(const ManagerPublicationContext& ctx,
                                                                               std::string_view expected_binding,
                                                                               std::stop_token cancel);

}  // namespace vlm::manager_publication
