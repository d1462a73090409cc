// Requests to mod-site APIs: one shared client per source registry, the per-source key headers,
// and one sending operation that passes the reply cache and the site pacing, never follows a
// redirect, bounds the reply to 16 MiB and answers a JSON value or a fixed Chinese error. Also the
// check every address taken from a mod site or a web link must pass. Touches the network.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/error/app_error.hpp"
#include "core/url/url.hpp"
#include "web/http/client.hpp"

namespace vlm::sources {

inline constexpr std::string_view kSourceClientText = "无法创建来源客户端";
inline constexpr std::string_view kBadRequestText = "来源请求格式无效";
inline constexpr std::string_view kTransportText = "来源网络请求失败";
inline constexpr std::string_view kTooLargeText = "来源响应超过大小限制";
inline constexpr std::string_view kInterruptedText = "来源响应中断";
inline constexpr std::string_view kNotJsonText = "来源响应格式无效";
inline constexpr std::string_view kAccessDeniedText = "来源拒绝访问；请检查密钥及下载权限";
inline constexpr std::string_view kNotFoundText = "来源未找到项目或文件";
inline constexpr std::string_view kTooManyRequestsText = "来源请求过多，请稍后重试";
inline constexpr std::string_view kStatusTextPrefix = "来源返回 HTTP ";

inline constexpr std::string_view kInvalidUrlText = "无效下载 URL";
inline constexpr std::string_view kHttpsOnlyText = "下载 URL 必须使用 HTTPS，且不得包含用户凭据或 fragment";
inline constexpr std::string_view kNonPublicUrlText = "拒绝非公网下载地址";

inline constexpr std::uint64_t kMaxSourceReplyBytes = 16 * 1024 * 1024;
inline constexpr std::size_t kMaxSourceJsonDepth = 128;
inline constexpr auto kSourceRequestTimeout = std::chrono::seconds(30);

// The shared client of a source registry: the settings every source request goes out with.
struct SourceHttpClient {
  http::ClientOptions options;
};

// The key state of one source, as the registry read it.
enum class SourceKeyKind { Configured, Missing, Invalid };
struct SourceKey {
  SourceKeyKind kind = SourceKeyKind::Missing;
  std::string value;  // only when configured; always sent as a sensitive header
};

// A request of a source: the shared client and the unbuilt request (method, URL, headers).
struct SourceRequest {
  const SourceHttpClient* client = nullptr;
  http::Request request;
};

Result<SourceHttpClient> build_source_http_client();

// The provider's key headers: "oruvo" Authorization; "nexus" apikey, Application-Name and
// Application-Version; "curseforge" x-api-key; nothing for other sources or an unusable key.
void apply_source_auth_headers(std::string_view source_id, const SourceKey& key, http::Request& request);
SourceRequest apply_source_request_headers(const SourceHttpClient& client, std::string_view source_id, const SourceKey& key,
                                           std::string url);

// Sends through the cache and pacing; see the error texts above. Never retries.
Result<nlohmann::json> send_source_request(const SourceRequest& request, std::stop_token stop = {});

AppError source_error_for_status(long status);

// HTTPS, no credentials or fragment, a host that is not local, single-label or a non-public IP.
Result<url::Url> check_source_url(std::string_view text);

// Parses a whole reply body as one JSON value (any type), at most 128 levels deep, only white
// space after it. Nothing otherwise.
std::optional<nlohmann::json> decode_source_body(std::string_view body);

}  // namespace vlm::sources
