/*
 * Turns a download URL into HTTP client options whose host is pinned to addresses that have passed
 * the public-address check. resolve_download_host is the entry: a literal address is checked
 * directly, while a name goes to the system resolver on a separate thread. If those answers do not
 * pass and consist wholly of fake IPs, A and AAAA queries run in parallel over HTTPS, and their
 * JSON replies are parsed, matched to the question and checked again. Failures and cancellation
 * travel back as AppError values. Test builds share one mutex-guarded set of seams that replaces
 * the resolver, the address policy and the HTTPS endpoint.
 */
#include "web/sources/download_dns.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <limits>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/logging/detached_wait.hpp"
#include "core/logging/guarded.hpp"
#include "core/util/ascii_text.hpp"

namespace vlm::sources {
namespace {

// The public DNS-over-HTTPS service and two of its fixed addresses, so reaching it needs no
// system look-up (the system resolver is the thing we are working around).
constexpr std::string_view kDohHost = "cloudflare-dns.com";
constexpr std::uint16_t kDohPort = 443;
constexpr std::array<std::string_view, 2> kDohAddresses{"1.1.1.1", "1.0.0.1"};

// Last labels that never name a public host.
constexpr std::array<std::string_view, 12> kSpecialUseLabels{
    "lan", "corp", "home", "arpa", "test", "local", "onion", "invalid", "example", "internal", "localhost", "localdomain"};

// The two failures mean different things to a caller: this one refuses a host whose addresses were
// found but not admitted, while no_address covers time-outs, malformed replies and names without
// an address.
AppError non_public() { return AppError::denied(std::string(kNonPublicHostText)); }
AppError no_address() { return AppError::download_dns(std::string(kNoPublicAddressText)); }

// The result is a view into the caller's text, so that text must outlive it. "example.com.." gives
// "example.com", and a text of dots alone gives an empty view.
std::string_view strip_trailing_dots(std::string_view s) {
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return s;
}

#ifdef VLM_TEST_BUILD
// Overrides shared by the whole process. An empty function or an unset endpoint leaves the real
// behaviour in place, and the mutex is needed because look-ups read these from their own threads.
struct TestSeams {
  std::mutex mutex;
  std::function<std::optional<TestResolvedHost>(const std::string&)> resolver;
  std::function<bool(const url::IpAddress&)> policy;
  std::optional<std::tuple<std::string, std::uint16_t, std::vector<std::string>>> doh;
};
TestSeams& seams() {
  static TestSeams s;
  return s;
}
#endif

struct SystemAnswer {
  std::vector<url::IpAddress> addresses;
  std::optional<std::uint16_t> connect_port;  // test builds only
};

// The family must be AF_INET or AF_INET6, because whatever is not AF_INET is read as IPv6;
// resolve_with_system filters the list before calling.
url::IpAddress from_sockaddr(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    return url::IpAddress::from_v4(ntohl(in->sin_addr.s_addr));
  }
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
  std::array<std::uint16_t, 8> groups{};
  for (std::size_t i = 0; i < 8; ++i) {
    // The bytes arrive in network order, high byte first, so 0x20 and 0x01 join to the group
    // 0x2001.
    groups[i] = static_cast<std::uint16_t>((in6->sin6_addr.s6_addr[2 * i] << 8) | in6->sin6_addr.s6_addr[2 * i + 1]);
  }
  return url::IpAddress::from_v6(groups);
}

// What the resolver gave for the host: its socket addresses in its order, empty when it found
// none. Test builds ask the resolver seam instead, on the same thread and under the same limits.
SystemAnswer resolve_with_system(const std::string& host, std::uint16_t port) {
#ifdef VLM_TEST_BUILD
  std::function<std::optional<TestResolvedHost>(const std::string&)> resolver;
  {
    // The function is copied under the lock and called after it is released, so a resolver that
    // blocks does not hold up other users of the seams.
    std::lock_guard lock(seams().mutex);
    resolver = seams().resolver;
  }
  if (resolver) {
    auto answer = resolver(host);
    if (!answer) return {};
    return SystemAnswer{std::move(answer->addresses), answer->connect_port};
  }
#endif
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Naming one socket type keeps getaddrinfo from listing the same address again for datagram and
  // raw sockets.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  SystemAnswer out;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) == 0) {
    // Ownership is taken only on success, since a failed getaddrinfo leaves no list to free; from
    // here the list is released even if push_back throws.
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owned(found, &freeaddrinfo);
    for (auto* ai = found; ai; ai = ai->ai_next) {
      if (ai->ai_family == AF_INET || ai->ai_family == AF_INET6) out.addresses.push_back(from_sockaddr(ai->ai_addr));
    }
  }
  return out;
}

// All socket addresses of the host within 10 seconds, or Cancelled as soon as `stop` fires. The
// look-up runs on a thread of its own that owns what it uses, so a hung resolver costs a thread,
// never the caller's time; one that ends abnormally answers no address.
Result<SystemAnswer> system_lookup(const std::string& host, std::uint16_t port, const std::stop_token& stop) {
  if (stop.stop_requested()) return fail(AppError::cancelled());
  // Host and port are captured by value because the thread may still be running after this
  // function has returned on a time-out or a stop.
  auto answer = threads::await_detached<SystemAnswer>(
      "dns lookup", [host, port] { return resolve_with_system(host, port); }, stop,
      std::chrono::steady_clock::now() + kSystemLookupLimit);
  // An empty result does not tell a stop from a time-out or an abnormal end, so the token is asked
  // again to choose between Cancelled and no address.
  if (!answer) return fail(stop.stop_requested() ? AppError::cancelled() : no_address());
  if (answer->addresses.empty()) return fail(no_address());
  return std::move(*answer);
}

// Decides whether the HTTPS look-up may replace the system's answer. A single address that is not
// a fake IP rules it out, so a real private answer stays refused. The name must also have a dot,
// not be an IP literal and not end in a special-use label: "cdn.example.com." qualifies through
// "com", "nas.local" and "nas" do not. An empty list would pass the first test; system_lookup has
// already turned that into an error.
bool qualifies_for_doh(const std::vector<url::IpAddress>& addresses, std::string_view host) {
  if (!std::ranges::all_of(addresses, url::is_fake_ip)) return false;
  const auto name = strip_trailing_dots(host);
  if (name.find('.') == std::string_view::npos || url::parse_ip_literal(name)) return false;
  // Trailing dots were removed first; otherwise "nas.local." would yield an empty last label and
  // miss the list.
  const auto last = name.substr(name.rfind('.') + 1);
  return std::ranges::find(kSpecialUseLabels, last) == kSpecialUseLabels.end();
}

struct DohEndpoint {
  std::string host;
  std::uint16_t port;
  std::vector<std::string> addresses;
};

// Returns copies, so the endpoint stays valid after the lock is released and while both queries
// use it.
DohEndpoint doh_endpoint() {
#ifdef VLM_TEST_BUILD
  std::lock_guard lock(seams().mutex);
  if (seams().doh) {
    auto& [host, port, addresses] = *seams().doh;
    return {host, port, addresses};
  }
#endif
  return {std::string(kDohHost), kDohPort, {std::string(kDohAddresses[0]), std::string(kDohAddresses[1])}};
}

// Percent-encodes whatever is not an ASCII letter, digit, '-', '.' or '_', so a character such as
// '&' in the name cannot start another query parameter. '&' is 0x26 and becomes "%26".
std::string query_component(std::string_view text) {
  std::string out;
  constexpr std::string_view kHex = "0123456789ABCDEF";
  for (char c : text) {
    // Without the unsigned cast, a byte above 0x7F could be negative where char is signed, and the
    // shifts below would index outside kHex.
    const auto b = static_cast<unsigned char>(c);
    if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || c == '-' || c == '.' || c == '_') {
      out.push_back(c);
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    }
  }
  return out;
}

// Asks for one record type and returns the addresses of that family. Bad status, oversized body,
// transfer error and unreadable JSON all become no_address; cancellation alone is kept apart. An
// empty list is a success, since a host may have just one family.
Result<std::vector<url::IpAddress>> query_dns_json(const DohEndpoint& endpoint, const std::string& name, DnsRecordType type,
                                                   std::stop_token stop) {
  http::ClientOptions options;
  options.total_timeout = kDohRequestLimit;
  options.proxy = http::ProxyMode::None;
  // The URL keeps the host name while the pin supplies the addresses, so the request needs no
  // system look-up of the resolver itself.
  options.resolve.push_back(http::pin_entry(endpoint.host, endpoint.port, endpoint.addresses));
  http::Request request;
  std::string authority = endpoint.host;
  if (endpoint.port != kDohPort) authority += ":" + std::to_string(endpoint.port);
  request.url = "https://" + authority + "/dns-query?name=" + query_component(name) +
                "&type=" + (type == DnsRecordType::A ? "A" : "AAAA");
  request.headers.add("Accept", "application/dns-json");

  std::string body;
  http::ResponseHandler handler;
  handler.on_head = [](const http::ResponseHead& head) -> Status {
    if (head.status < 200 || head.status > 299) return fail(no_address());
    return {};
  };
  handler.on_body = [&body](std::string_view chunk) -> Status {
    // The size is tested before appending, so the buffer stays within the limit: a body of exactly
    // 65536 bytes is accepted, and one byte more ends the transfer.
    if (body.size() + chunk.size() > kMaxDohBodyBytes) return fail(no_address());
    body.append(chunk);
    return {};
  };
  auto done = http::perform(options, request, handler, stop);
  if (!done) {
    if (done.error().failure == http::TransferFailure::Cancelled) return fail(AppError::cancelled());
    return fail(no_address());
  }
  auto answer = parse_dns_answer(body);
  if (!answer) return fail(no_address());
  return check_dns_answer(*answer, name, type);
}

// The A and AAAA queries side by side. The first failure stops the other query and is the
// answer; the caller's stop ends both. Both succeed: the IPv4 addresses, then the IPv6 ones.
Result<std::vector<url::IpAddress>> query_both_families(const DohEndpoint& endpoint, const std::string& host,
                                                        const std::stop_token& stop) {
  std::stop_source both;
  // Both queries listen to the shared source, so it can be fired by the caller's stop or by a
  // failing query without touching the caller's own token.
  std::stop_callback follow(stop, [&both] { both.request_stop(); });
  std::mutex mutex;
  std::optional<AppError> first_failure;
  std::vector<url::IpAddress> v4;
  std::vector<url::IpAddress> v6;
  const auto run = [&](DnsRecordType type, std::vector<url::IpAddress>& out) {
    // A query that ends abnormally fails the look-up like any failed query.
    auto found = run_guarded("dns query", [&] { return query_dns_json(endpoint, host, type, both.get_token()); });
    {
      std::lock_guard lock(mutex);
      if (found) {
        out = std::move(*found);
        return;
      }
      // Keeps the cause rather than its effect: once one query fails, the other is stopped and
      // would report Cancelled, which must not replace the first error.
      if (!first_failure) first_failure = std::move(found.error());
    }
    both.request_stop();
  };
  {
    // The AAAA thread has to be finished when this scope ends, because v4, v6 and first_failure
    // are read below without the mutex. The A query runs on the calling thread, so one extra
    // thread is enough.
    auto aaaa = threads::start_jthread("dns aaaa lookup", [&] { run(DnsRecordType::Aaaa, v6); });
    run(DnsRecordType::A, v4);
  }
  // Tested before first_failure, so a caller's stop is reported as Cancelled whatever error the
  // interrupted queries left behind.
  if (stop.stop_requested()) return fail(AppError::cancelled());
  if (first_failure) return fail(std::move(*first_failure));
  v4.insert(v4.end(), v6.begin(), v6.end());
  return v4;
}

// Accepts only a non-negative JSON integer that fits T, so nothing is silently truncated. For a
// 16-bit T, 65535 is read, while 65536, -1, 1.0 and "1" give none.
template <typename T>
std::optional<T> read_unsigned(const nlohmann::json& v) {
  if (!v.is_number_unsigned()) return std::nullopt;
  const auto n = v.get<std::uint64_t>();
  if (n > std::numeric_limits<T>::max()) return std::nullopt;
  return static_cast<T>(n);
}

}  // namespace

std::uint16_t download_port(const url::Url& u) { return u.port_or_default().value_or(443); }

bool dns_name_eq(std::string_view a, std::string_view b) {
  return util::equal_ignoring_ascii_case(strip_trailing_dots(a), strip_trailing_dots(b));
}

bool is_allowed_download_address(const url::IpAddress& address) {
  if (url::is_public_ip(address)) return true;
#ifdef VLM_TEST_BUILD
  std::lock_guard lock(seams().mutex);
  // The policy runs with the seam mutex held, so it must not call the seam setters or this
  // function. It can only widen what is admitted, as public addresses have returned above.
  if (seams().policy) return seams().policy(address);
#endif
  return false;
}

std::optional<DnsAnswer> parse_dns_answer(std::string_view body) {
  // Parsing with exceptions off marks malformed text as discarded instead of throwing.
  const auto doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  DnsAnswer out;
  // These checks must precede the indexing below, because operator[] on a const JSON object
  // requires the key to exist.
  if (!doc.contains("Status") || !doc.contains("TC") || !doc.contains("Question")) return std::nullopt;
  auto status = read_unsigned<std::uint16_t>(doc["Status"]);
  if (!status || !doc["TC"].is_boolean() || !doc["Question"].is_array()) return std::nullopt;
  out.status = *status;
  out.truncated = doc["TC"].get<bool>();
  for (const auto& q : doc["Question"]) {
    if (!q.is_object() || !q.contains("name") || !q.contains("type") || !q["name"].is_string()) return std::nullopt;
    auto type = read_unsigned<std::uint16_t>(q["type"]);
    if (!type) return std::nullopt;
    out.question.push_back({q["name"].get<std::string>(), *type});
  }
  // A missing "Answer" is a valid reply with no records, but one that is present and not an array,
  // even null, rejects the whole reply.
  if (doc.contains("Answer")) {
    if (!doc["Answer"].is_array()) return std::nullopt;
    for (const auto& r : doc["Answer"]) {
      if (!r.is_object() || !r.contains("name") || !r.contains("type") || !r.contains("data") || !r["name"].is_string() ||
          !r["data"].is_string()) {
        return std::nullopt;
      }
      auto type = read_unsigned<std::uint16_t>(r["type"]);
      if (!type) return std::nullopt;
      out.answer.push_back({r["name"].get<std::string>(), *type, r["data"].get<std::string>()});
    }
  }
  return out;
}

Result<std::vector<url::IpAddress>> check_dns_answer(const DnsAnswer& answer, std::string_view name, DnsRecordType type) {
  const auto wanted = static_cast<std::uint16_t>(type);
  // The reply must be successful, complete and about exactly the question asked; a status of 3 (no
  // such name), for instance, ends here as no_address.
  if (answer.status != 0 || answer.truncated || answer.question.size() != 1 || answer.question[0].type != wanted ||
      !dns_name_eq(answer.question[0].name, name)) {
    return fail(no_address());
  }
  std::string current(name);
  // Walks from the queried name to the end of its aliases, whatever order the records come in.
  // With a limit of 16, sixteen links are followed and a seventeenth fails, which also ends a loop
  // such as a to b to a.
  for (int links = 0;; ++links) {
    const DnsRecord* match = nullptr;
    for (const auto& r : answer.answer) {
      if (r.type != static_cast<std::uint16_t>(DnsRecordType::Cname) || !dns_name_eq(r.name, current)) continue;
      if (match) return fail(no_address());  // two aliases for one name
      match = &r;
    }
    if (!match) break;
    if (match->data.empty() || links == kMaxCnameLinks) return fail(no_address());
    current = match->data;
  }
  std::vector<url::IpAddress> out;
  for (const auto& r : answer.answer) {
    // Only records of the final name count: if "a.test" is an alias of "b.test", an address listed
    // under "a.test" is passed over.
    if (r.type != wanted || !dns_name_eq(r.name, current)) continue;
    auto ip = url::parse_ip_literal(r.data);
    // One unreadable address or one of the wrong family fails the whole reply rather than being
    // dropped.
    if (!ip || ip->is_v6 != (type == DnsRecordType::Aaaa)) return fail(no_address());
    out.push_back(*ip);
  }
  return out;
}

Result<PinnedDownloadClient> resolve_download_host(const url::Url& u, std::optional<http::StallLimit> stall,
                                                   std::stop_token stop) {
  std::string host = u.hostname();
  // An IPv6 host in a URL is written in brackets, which are removed here so the literal parser
  // sees the bare address.
  if (host.starts_with('[')) host = host.substr(1);
  if (host.ends_with(']')) host.pop_back();
  const std::uint16_t port = download_port(u);

  std::vector<url::IpAddress> addresses;
  std::optional<std::uint16_t> connect_port;
  if (auto literal = url::parse_ip_literal(host)) {
    if (!is_allowed_download_address(*literal)) return fail(non_public());
    addresses.push_back(*literal);
  } else {
    auto system = system_lookup(host, port, stop);
    if (!system) return fail(system.error());
    connect_port = system->connect_port;
    // One address that is not admitted disqualifies the system's whole answer; the admitted ones
    // are not picked out, and the host is then refused unless it qualifies for the HTTPS look-up.
    if (std::ranges::all_of(system->addresses, is_allowed_download_address)) {
      addresses = std::move(system->addresses);
    } else {
      if (!qualifies_for_doh(system->addresses, host)) return fail(non_public());
      auto both = query_both_families(doh_endpoint(), host, stop);
      if (!both) return fail(std::move(both.error()));
      addresses = std::move(*both);
      // all_of is true for an empty list, so without this test a host with neither A nor AAAA
      // records would pass the next check and yield a client with no addresses.
      if (addresses.empty()) return fail(no_address());
      if (!std::ranges::all_of(addresses, is_allowed_download_address)) return fail(non_public());
    }
  }

  PinnedDownloadClient client;
  client.addresses = addresses;
  client.options.user_agent = http::kUserAgent;
  client.options.connect_timeout = kDownloadConnectTimeout;
  client.options.proxy = http::ProxyMode::None;
  client.options.stall = stall;
  std::vector<std::string> texts;
  for (const auto& a : addresses) texts.push_back(a.to_string());
  // The pin ties the connection to the addresses just checked; a fresh look-up at connect time
  // could return different ones.
  client.options.resolve.push_back(http::pin_entry(host, port, texts));
#ifdef VLM_TEST_BUILD
  if (connect_port) {
    const std::string target = addresses.front().is_v6 ? "[" + texts.front() + "]" : texts.front();
    client.options.connect_to.push_back(host + ":" + std::to_string(port) + ":" + target + ":" +
                                        std::to_string(*connect_port));
  }
#endif
  return client;
}

#ifdef VLM_TEST_BUILD
void set_test_resolver(std::function<std::optional<TestResolvedHost>(const std::string& host)> resolver) {
  std::lock_guard lock(seams().mutex);
  seams().resolver = std::move(resolver);
}
void set_test_address_policy(std::function<bool(const url::IpAddress&)> admits) {
  std::lock_guard lock(seams().mutex);
  seams().policy = std::move(admits);
}
void set_test_doh_endpoint(std::string host, std::uint16_t port, std::vector<std::string> addresses) {
  std::lock_guard lock(seams().mutex);
  seams().doh = std::tuple{std::move(host), port, std::move(addresses)};
}

namespace {

// The resolver seam's answer for `host`; none without a seam, an answer or an address.
std::optional<TestResolvedHost> test_answer(const std::string& host) {
  std::lock_guard lock(seams().mutex);
  if (!seams().resolver) return std::nullopt;
  auto answer = seams().resolver(host);
  if (!answer || answer->addresses.empty()) return std::nullopt;
  return answer;
}

}  // namespace

namespace {

bool is_loopback_address(const url::IpAddress& address) {
  const auto v4 = address.is_v6 ? address.mapped_v4() : std::optional<std::uint32_t>(address.v4);
  if (v4) return (*v4 >> 24) == 127;
  return address.v6 == std::array<std::uint16_t, 8>{0, 0, 0, 0, 0, 0, 0, 1};
}

// A host the seam sends to this machine goes there direct, never through the environment's proxy
// (a proxy elsewhere cannot reach a fake on this machine), as a request that names a loopback
// address does. The proxy road stays what a test that sets a proxy sees of a host it names itself.
void direct_when_local(const TestResolvedHost& answer, http::ClientOptions& options) {
  if (std::ranges::all_of(answer.addresses, is_loopback_address)) options.proxy = http::ProxyMode::None;
}

}  // namespace

void add_test_redirect(const std::string& host, std::uint16_t port, http::ClientOptions& options) {
  const auto answer = test_answer(host);
  if (!answer) return;
  const auto& first = answer->addresses.front();
  const std::string target = first.is_v6 ? "[" + first.to_string() + "]" : first.to_string();
  const std::string port_text = std::to_string(port);
  // Uses just the first address of the answer, unlike add_test_pins, which keeps the full list.
  options.connect_to.push_back(host + ":" + port_text + ":" + target + ":" +
                               std::to_string(answer->connect_port.value_or(port)));
  direct_when_local(*answer, options);
}

void add_test_loopback_redirect(const std::string& host, std::uint16_t port, std::uint16_t loopback_port,
                                http::ClientOptions& options) {
  options.connect_to.push_back(host + ":" + std::to_string(port) + ":127.0.0.1:" + std::to_string(loopback_port));
  options.proxy = http::ProxyMode::None;
}

void add_test_pins(const std::string& host, std::uint16_t port, http::ClientOptions& options) {
  const auto answer = test_answer(host);
  if (!answer) return;
  const std::uint16_t target = answer->connect_port.value_or(port);
  std::vector<std::string> texts;
  for (const auto& a : answer->addresses) texts.push_back(a.to_string());
  // The pin is made for the port actually connected to. With port 443 and a seam port of 8443, the
  // name is pinned at 8443 and the redirection below leads host:443 to host:8443, keeping the name
  // so that the pinned addresses apply.
  options.resolve.push_back(http::pin_entry(host, target, texts));
  if (target != port) {
    options.connect_to.push_back(host + ":" + std::to_string(port) + ":" + host + ":" + std::to_string(target));
  }
  direct_when_local(*answer, options);
}
// Restores the real resolver, address rule and endpoint. The seams outlive a single test, so one
// left set would affect later look-ups in the same process.
void reset_test_network_seams() {
  std::lock_guard lock(seams().mutex);
  seams().resolver = nullptr;
  seams().policy = nullptr;
  seams().doh.reset();
}
#endif

}  // namespace vlm::sources
