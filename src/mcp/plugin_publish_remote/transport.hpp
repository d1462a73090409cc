// The session through which adapter and manager publications talk to the maker platform: an
// authenticated MCP session to the platform's fixed endpoint that calls only the admitted
// publication tools with every answer checked, and HTTP PUTs of upload parts to addresses the
// platform names on its own origin. A failure is certain when nothing reached the platform (no
// key, a refused tool or address, cancellation) and the uncertain request error otherwise.
// Nothing is retried and nothing follows a redirect. Touches the network; blocks the calling
// thread; takes no lock (the credential read takes the database lock, then the store's).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/error/app_error.hpp"
#include "web/download_tasks/version_order.hpp"
#include "web/http/client.hpp"

namespace vlm::credentials {
class SecretService;
}
namespace vlm::mcp {
struct McpSessionShared;
}

namespace vlm::plugin_publish {

inline constexpr std::size_t kMaxToolArgumentBytes = 262144;
inline constexpr std::size_t kMaxToolResultBytes = 1048576;
inline constexpr std::chrono::seconds kPlatformConnectTimeout{10};
inline constexpr std::chrono::seconds kPlatformRequestTimeout{30};
inline constexpr std::chrono::seconds kHandshakeDeadline{30};
inline constexpr std::chrono::seconds kToolCallDeadline{30};

inline constexpr std::string_view kCredentialsUnreadableText = download_tasks::kPlatformKeyUnreadableText;
inline constexpr std::string_view kMissingApiKeyText = download_tasks::kMissingPlatformApiKeyText;
inline constexpr std::string_view kToolNotAdmittedText = "发布流程不能调用其它远程工具";
inline constexpr std::string_view kUploadPathRefusedText = "拒绝非同源、安全 API 路径的上传地址";
inline constexpr std::string_view kCrossOriginUploadText = "拒绝跨源上传地址";

// One publication operation's line to the platform. Dropping it closes the MCP session.
struct PublicationTransport {
  std::shared_ptr<mcp::McpSessionShared> session;
  std::string api_key;
  // The largest payload a tool may answer, chosen by the caller.
  std::uint64_t response_limit = 0;
  std::stop_token cancel;
  http::ClientOptions upload_client;
};

// The client of upload parts: no redirects, 10 s to connect, 30 s for the whole request.
Result<http::ClientOptions> build_upload_http_client();

// Reads the API key (Other "无法读取 Marrowick凭据" when the store fails; Denied
// "请先在设置中配置 Marrowick API Key" when none is stored or it is not 1 to 8192 bytes free of
// control characters), opens the streamable HTTP session to the endpoint with the key as bearer
// token, and runs the handshake within 30 s. Cancelled when `cancel` fires first; every other
// failure of the session is the uncertain request error.
Result<PublicationTransport> open_platform_publication_session(const credentials::SecretService& secrets,
                                                               std::stop_token cancel, std::uint64_t response_limit);

// Calls one of create_upload, start_upload, complete_upload, publish_work, get_upload_status and
// list_works (exactly; else Denied "发布流程不能调用其它远程工具" and nothing is sent) with an
// object of at most 256 KiB, waits at most 30 s, and returns the payload: "structuredContent"
// when the result has it, else the JSON of its one text item. A result above 1 MiB, one that
// carries the API key anywhere, "isError" true, a payload of another shape or above the
// response limit: the uncertain request error.
Result<nlohmann::json> invoke_publication_tool(PublicationTransport& transport, std::string_view tool,
                                               const nlohmann::json& arguments);

// PUTs `bytes` to the address the platform named for one part; any status outside 200-299 and
// any failure to send or hear back is the uncertain request error. The body of the answer is
// not read.
Status put_upload_part(PublicationTransport& transport, std::string_view upload_path, std::string_view bytes);

// "/api/v1/uploads/<id>/multipart/<part>" with two canonical positive ids (else Denied
// "拒绝非同源、安全 API 路径的上传地址"), resolved against the endpoint; another origin, a query
// or a fragment is Denied "拒绝跨源上传地址". Pure.
Result<std::string> resolve_upload_address(std::string_view upload_path);

// The canonical decimal form of a positive signed 64-bit integer: no sign, no leading zero, no
// blank, no overflow. Pure.
bool is_canonical_positive_id(std::string_view text);

#ifdef VLM_TEST_BUILD
// Test builds only: every request to the platform's fixed host goes to 127.0.0.1 at `port`
// (0 ends that), so that a program started by a test reaches the loopback fake.
void set_test_platform_port(std::uint16_t port);
#endif

}  // namespace vlm::plugin_publish
