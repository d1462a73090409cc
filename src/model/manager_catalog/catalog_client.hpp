// The one road to the maker platform's catalog: an anonymous HTTPS client with fixed limits, the
// bounded read of one catalog text, the games list and the two files of a release (fetched side by
// side; the first failure ends both). Nothing is cached: every call asks the platform again.
// Touches the network; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/error/app_error.hpp"
#include "model/manager_catalog/catalog_games.hpp"
#include "web/http/client.hpp"

namespace vlm::manager_catalog {

inline constexpr std::string_view kGamesPath = "/api/v1/manager-plugins/games";
inline constexpr std::string_view kReleasesPath = "/api/v1/manager-plugins/releases/";
inline constexpr std::size_t kGamesLimit = 4194304;
inline constexpr std::size_t kAdapterLimit = 262144;
inline constexpr std::size_t kSkillLimit = 131072;

inline constexpr std::string_view kTooLarge = "云端目录或插件文件超过大小限制";

struct CatalogClient {
  http::ClientOptions options;
};

// No redirects followed, no retries, 6 s to connect, 20 s for a whole request, no User-Agent.
Result<CatalogClient> build_catalog_http_client();

// GET base address + `path` with `accept`. Net for transport failures and the time-out; NotFound
// "云端插件目录或指定版本的文件不存在，可能已下架" for 404/410; Other "读取云端插件失败，HTTP <status>"
// for any other status but 200 (the body is not read); Invalid "云端目录或插件文件超过大小限制" for
// a declared or received body above `limit`; Invalid "云端目录或插件文件必须是有效的 UTF-8".
Result<std::string> fetch_catalog_text(const CatalogClient& client, std::string_view path, std::string_view accept,
                                       std::size_t limit, std::stop_token stop = {});

#ifdef VLM_TEST_BUILD
// Test builds only: every catalog request connects to 127.0.0.1 at `port` (a loopback fake that
// answers for the platform's host name); 0 turns the override off.
void set_test_catalog_port(std::uint16_t port);
#endif

Result<CatalogGamesRead> fetch_catalog_games(const CatalogClient& client, std::stop_token stop = {});

struct ReleaseTexts {
  std::string adapter_json;
  std::string skill_markdown;
};

// Invalid "云插件版本 ID 必须是正整数" before any request when `release_id` is not a catalog id.
Result<ReleaseTexts> fetch_catalog_release_files(const CatalogClient& client, std::string_view release_id,
                                                 std::stop_token stop = {});

}  // namespace vlm::manager_catalog
