// What a failed transfer tells its caller about its request, against loopback servers and a
// loopback proxy: whether any of the request went out (only then may the server have acted on
// it), also when the multi interface itself fails, that a proxy's refusal of the tunnel is a
// failure of its own that names the proxy's status and is never transient, that a host whose
// first address fails and whose second serves keeps its connection for the next request, and
// that a first address that never answers costs no more than its share of the connect limit.
#include "web/http/client.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>

#include "fakes/full_queue.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/tunnel_proxy_fake.hpp"
#include "fakes/wire_fake.hpp"

namespace vlm::http {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::WireAnswer;
using testing::WireFake;
using testing::WireRequest;

std::expected<std::string, TransferError> get(const ClientOptions& options, const std::string& url) {
  std::string body;
  ResponseHandler handler;
  handler.on_body = [&](std::string_view chunk) -> Status {
    body.append(chunk);
    return {};
  };
  Request request;
  request.url = url;
  auto done = perform(options, request, handler);
  if (!done) return std::unexpected(done.error());
  return body;
}

class RequestFate : public ::testing::Test {
 protected:
  ~RequestFate() override { close_idle_connections_for_tests(); }
};

TEST_F(RequestFate, ARefusedConnectionSentNothing) {
  int port = 0;
  {
    WireFake gone([](const WireRequest&) { return WireAnswer::reply(200, "text/plain", "x"); });
    port = gone.port();
  }
  auto done = get({}, "http://127.0.0.1:" + std::to_string(port) + "/thing");
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().failure, TransferFailure::Connect);
  EXPECT_FALSE(done.error().request_sent);
  EXPECT_TRUE(done.error().transient);
}

TEST_F(RequestFate, AConnectThatTimesOutSentNothing) {
  testing::FullQueueListener hanging("127.0.0.1", 0);
  ClientOptions options;
  options.connect_timeout = 300ms;
  auto done = get(options, "http://127.0.0.1:" + std::to_string(hanging.port()) + "/thing");
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().failure, TransferFailure::Timeout) << done.error().detail;
  EXPECT_FALSE(done.error().request_sent);
}

TEST_F(RequestFate, ARequestTheServerReadAndLeftUnansweredWasSent) {
  WireFake fake([](const WireRequest&) { return WireAnswer::closing(); });
  auto done = get({}, fake.base_url() + "/thing");
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().failure, TransferFailure::Broken) << done.error().detail;
  EXPECT_TRUE(done.error().request_sent);
  EXPECT_EQ(fake.requests().size(), 1u);
}

// The server reads the request and never answers, so the transfer is still waiting when its
// multi interface fails.
TEST_F(RequestFate, AFailureOfTheMultiInterfaceAfterTheRequestLeftSaysItWasSent) {
  WireFake fake([](const WireRequest&) { return WireAnswer{.hold_after = true}; });
  set_test_multi_failure([](const Request&) { return true; });
  auto done = get({}, fake.base_url() + "/thing");
  set_test_multi_failure({});
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().failure, TransferFailure::Broken) << done.error().detail;
  EXPECT_TRUE(done.error().request_sent);
  EXPECT_FALSE(done.error().head_received);
  EXPECT_TRUE(fake.wait_for_requests(1));
}

// A download from a host behind the environment's proxy, which refuses the tunnel.
class RefusedTunnel : public ::testing::TestWithParam<int> {
 protected:
  RefusedTunnel() {
    proxy_.refuse_with(GetParam());
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY"}) env_.set(name, proxy_.url());
    for (const char* name : {"no_proxy", "NO_PROXY", "all_proxy", "ALL_PROXY"}) env_.unset(name);
  }
  ~RefusedTunnel() override { close_idle_connections_for_tests(); }

  testing::TunnelProxyFake proxy_;
  testing::ScopedEnv env_;
};

TEST_P(RefusedTunnel, FailsOnItsOwnWithTheProxysStatusAndIsNotTransient) {
  ClientOptions options;
  options.proxy = ProxyMode::Environment;
  auto done = get(options, "https://files.example/mods/pack.zip");
  ASSERT_FALSE(done);
  const auto& error = done.error();
  EXPECT_EQ(error.failure, TransferFailure::ProxyRefused);
  EXPECT_EQ(error.detail, "代理拒绝了连接 (HTTP " + std::to_string(GetParam()) + ")");
  EXPECT_FALSE(error.transient);
  EXPECT_FALSE(error.request_sent);
  EXPECT_FALSE(error.head_received);
  EXPECT_EQ(proxy_.connects(), std::vector<std::string>{"files.example:443"});
}

INSTANTIATE_TEST_SUITE_P(Statuses, RefusedTunnel, ::testing::Values(407, 403),
                         [](const auto& info) { return "http_" + std::to_string(info.param); });

// A host name pinned to two addresses: the first fails its connect, the second serves. libcurl
// closes some sockets of failed attempts without the close hook; the kept connection must not be
// taken for a stale one because of them.
struct FirstAddress {
  std::string name;
  std::string address;
  bool never_answers;  // a listener with a full queue on it; otherwise nothing listens there
};

class TwoAddresses : public RequestFate, public ::testing::WithParamInterface<FirstAddress> {};

TEST_P(TwoAddresses, TwoRequestsInARowUseOneConnection) {
  WireFake fake([](const WireRequest&) { return WireAnswer::reply(200, "text/plain", "served"); });
  std::optional<testing::FullQueueListener> hanging;
  if (GetParam().never_answers) hanging.emplace(GetParam().address, fake.port());
  ClientOptions options;
  options.resolve = {pin_entry("two.example", static_cast<std::uint16_t>(fake.port()), {GetParam().address, "127.0.0.1"})};
  const std::string url = "http://two.example:" + std::to_string(fake.port()) + "/thing";
  for (int i = 0; i < 2; ++i) {
    auto done = get(options, url);
    ASSERT_TRUE(done) << "request " << i << ": " << done.error().detail;
    EXPECT_EQ(*done, "served");
  }
  EXPECT_EQ(fake.requests().size(), 2u);
  EXPECT_EQ(fake.connections(), 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, TwoAddresses,
                         ::testing::Values(FirstAddress{"refusing_ipv4", "127.0.0.2", false},
                                           FirstAddress{"refusing_ipv6", "::1", false},
                                           // Loses the race to IPv4, started 200 ms after it.
                                           FirstAddress{"never_answering_ipv6", "::1", true}),
                         [](const auto& info) { return info.param.name; });

// The first of a host's two addresses is a listener whose accept queue is full, so its connect
// neither succeeds nor is refused; the second serves. libcurl gives the first half the connect
// limit; then the next address is tried at once, not at the end of the whole limit. The wait is
// what a request costs beyond the same request to a host of the serving address alone, made just
// before it: the client's own work (several times longer in a sanitized build) is no part of it.
TEST_F(RequestFate, AFirstAddressThatNeverAnswersCostsOnlyItsShareOfTheConnectLimit) {
  constexpr auto kConnectLimit = 2000ms;
  constexpr auto kFirstShare = kConnectLimit / 2;
  constexpr auto kMargin = 500ms;
  constexpr int kRequests = 20;
  WireFake fake([](const WireRequest&) { return WireAnswer::reply(200, "text/plain", "served"); });
  testing::FullQueueListener hanging("127.0.0.2", fake.port());
  ClientOptions options;
  options.connect_timeout = kConnectLimit;
  const auto port = static_cast<std::uint16_t>(fake.port());
  options.resolve = {pin_entry("two.example", port, {"127.0.0.2", "127.0.0.1"}),
                     pin_entry("one.example", port, {"127.0.0.1"})};
  const std::string url = "http://two.example:" + std::to_string(fake.port()) + "/thing";
  const std::string serving_url = "http://one.example:" + std::to_string(fake.port()) + "/thing";

  std::ostringstream report;
  report << "first address never answers, " << kConnectLimit.count() << " ms connect limit: request times (ms):";
  Clock::duration worst{};
  const auto timed_get = [&](const std::string& address) {
    const auto start = Clock::now();
    auto done = get(options, address);
    const auto took = Clock::now() - start;
    if (done) {
      EXPECT_EQ(*done, "served");
    } else {
      ADD_FAILURE() << address << ": " << done.error().detail;
    }
    // The next request opens a connection of its own.
    close_idle_connections(address);
    return took;
  };
  for (int i = 0; i < kRequests; ++i) {
    SCOPED_TRACE("request " + std::to_string(i));
    const auto direct = timed_get(serving_url);
    const auto took = timed_get(url);
    // Every request waited for the first address: its connect really went unanswered.
    EXPECT_GE(took, kFirstShare);
    EXPECT_LT(took - direct, kFirstShare + kMargin);
    worst = std::max(worst, took - direct);
    report << ' ' << std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
  }
  report << "; worst beyond a request to the serving address alone "
         << std::chrono::duration_cast<std::chrono::milliseconds>(worst).count() << " ms";
  std::cout << report.str() << std::endl;
  EXPECT_EQ(fake.connections(), 2 * kRequests);
  EXPECT_EQ(fake.requests().size(), static_cast<std::size_t>(2 * kRequests));
}

}  // namespace
}  // namespace vlm::http
