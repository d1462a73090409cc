// Which addresses a download connection may use. A download host is resolved by the system
// resolver; every address must be public. When the system only hands out a local proxy's
// synthetic fake-IP answers, the real addresses are looked up over DNS-over-HTTPS at a public
// resolver. The result is an HTTP client bound to exactly those addresses: no proxy, no
// redirects, no decoding, no look-up of its own. Touches the network (system resolver, resolver).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error/app_error.hpp"
#include "core/url/ip_address.hpp"
#include "core/url/url.hpp"
#include "web/http/client.hpp"

namespace vlm::sources {

inline constexpr std::string_view kNonPublicHostText = "下载主机解析到非公网地址";
inline constexpr std::string_view kNoPublicAddressText = "未能获得下载主机的公网地址";
inline constexpr std::string_view kDownloadClientText = "无法创建下载客户端";

inline constexpr auto kSystemLookupLimit = std::chrono::seconds(10);
inline constexpr auto kDohRequestLimit = std::chrono::seconds(10);
inline constexpr auto kDownloadConnectTimeout = std::chrono::seconds(15);
inline constexpr std::size_t kMaxDohBodyBytes = 65536;
inline constexpr int kMaxCnameLinks = 16;

enum class DnsRecordType : std::uint16_t { A = 1, Cname = 5, Aaaa = 28 };

// A client bound to the approved addresses of one host and port.
struct PinnedDownloadClient {
  http::ClientOptions options;
  std::vector<url::IpAddress> addresses;
};

struct DnsQuestion {
  std::string name;
  std::uint16_t type = 0;
};
struct DnsRecord {
  std::string name;
  std::uint16_t type = 0;
  std::string data;
};
struct DnsAnswer {
  std::uint16_t status = 0;
  bool truncated = false;
  std::vector<DnsQuestion> question;
  std::vector<DnsRecord> answer;
};

// The URL's explicit port, else its scheme's default, else 443.
std::uint16_t download_port(const url::Url& u);

// Resolves the URL's host (Denied "下载主机解析到非公网地址", DownloadDns "未能获得下载主机的
// 公网地址", Other "无法创建下载客户端") and returns the pinned client. `read_timeout` becomes the
// client's stall limit window; the engine decides the rest of its options. Every wait of the
// look-up (the system resolver, both resolver queries) ends with Cancelled as soon as `stop` fires.
Result<PinnedDownloadClient> resolve_download_host(const url::Url& u, std::optional<http::StallLimit> stall,
                                                   std::stop_token stop = {});

// Reads a resolver reply body; nothing when it is not a DnsAnswer.
std::optional<DnsAnswer> parse_dns_answer(std::string_view body);
// Follows the CNAME chain and collects the addresses of the queried family.
Result<std::vector<url::IpAddress>> check_dns_answer(const DnsAnswer& answer, std::string_view name, DnsRecordType type);
// Equal after removing every trailing dot and ignoring ASCII case.
bool dns_name_eq(std::string_view a, std::string_view b);

// Whether the engine may connect to the address: public, or admitted by a test build's policy.
bool is_allowed_download_address(const url::IpAddress& address);

#ifdef VLM_TEST_BUILD
// Test builds only. The resolver seam answers a host name with addresses and the port to connect
// to (the fake's); nullopt means "no such host". The address policy admits further addresses
// (127.0.0.1 for the fakes). The DoH endpoint replaces the public resolver.
struct TestResolvedHost {
  std::vector<url::IpAddress> addresses;
  std::optional<std::uint16_t> connect_port;
};
void set_test_resolver(std::function<std::optional<TestResolvedHost>(const std::string& host)> resolver);
void set_test_address_policy(std::function<bool(const url::IpAddress&)> admits);
void set_test_doh_endpoint(std::string host, std::uint16_t port, std::vector<std::string> addresses);
void reset_test_network_seams();
// The connection redirection that sends a request for `host`:`port` to the resolver seam's
// address and port; nothing without a seam or an answer for the host. An answer of this machine's
// addresses also sends the request direct, past the environment's proxies.
void add_test_redirect(const std::string& host, std::uint16_t port, http::ClientOptions& options);
// The connection redirection that sends a request for `host`:`port` to 127.0.0.1:`loopback_port`,
// direct.
void add_test_loopback_redirect(const std::string& host, std::uint16_t port, std::uint16_t loopback_port,
                                http::ClientOptions& options);
// The name pin and port redirection that send a request for `host`:`port` to every address of
// the resolver seam's answer, in its order, at its port (the request's own when it names none);
// nothing without a seam or an answer for the host. An answer of this machine's addresses also
// sends the request direct.
void add_test_pins(const std::string& host, std::uint16_t port, http::ClientOptions& options);
#endif

}  // namespace vlm::sources
