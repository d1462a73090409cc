// The maker platform's four manager plug-in tools over the authenticated MCP session of the
// publication code: only those names are called, the key never leaves as data and a reply that
// echoes it is dropped, read arguments and replies are bounded, and the platform's refusals become
// errors of a definite kind. Everything that leaves a sent request's outcome open is the uncertain
// request error; nothing is retried. Touches the network; blocks the calling thread.
#pragma once

#include <cstdint>
#include <memory>
#include <stop_token>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/error/app_error.hpp"
#include "model/manager_publication/remote.hpp"
#include "storage/credentials/secret_refs.hpp"

namespace vlm::manager_publication {

inline constexpr std::uint64_t kManagerReplyLimit = 8388608;
inline constexpr std::size_t kMaxReadArgumentBytes = 3145728;
inline constexpr std::string_view kKeyAsDataText = "拒绝将 Marrowick凭据作为插件正文或标签发送";

// The uncertain request error for a JSON text that could not be encoded; the encoded text
// otherwise. The encoder's own error is dropped.
Result<std::string> remote_publication_uncertain_error(const nlohmann::json& value);

// Opens the session with the key `secrets` reads (Cancelled first; Other "无法读取 Marrowick凭据";
// Denied "请先在设置中配置 Marrowick API Key"; the uncertain request error when the session does
// not start within 30 s) and an 8 MiB reply limit.
Result<std::unique_ptr<ManagerPluginRemote>> connect_manager_plugin_remote(const credentials::SecretService& secrets,
                                                                           std::stop_token cancel);

// The connector the publication bodies are given.
ManagerRemoteConnector platform_manager_remote_connector();

}  // namespace vlm::manager_publication
