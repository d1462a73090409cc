// What the client puts on the wire and how it meets a server that breaks the rules, against a
// loopback server that sees every byte: a request is never sent twice, a kept connection its
// server closed while idle costs no request, no header of the client's own goes out, a 1xx reply
// is no reply head, the read time-out restarts at every byte, a request to this machine never
// goes through the environment's proxy, and a cancel after the caller had its reply leaves the
// reply standing.
#include "web/http/client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <thread>

#include "fakes/scoped_env.hpp"
#include "fakes/temp_dir.hpp"
#include "fakes/test_ca.hpp"
#include "collected_reply.hpp"
#include "fakes/wire_fake.hpp"

namespace vlm::http {
namespace {

using namespace std::chrono_literals;
using testing::WireAnswer;
using testing::WireFake;
using testing::WireRequest;

constexpr std::size_t kLargeBody = 2 * 1024 * 1024;

WireAnswer ok_reply(std::string_view body = "ok") { return WireAnswer::reply(200, "text/plain", body); }

Request request_to(const WireFake& fake, std::string method = "GET", std::string body = {}) {
  Request request;
  request.method = std::move(method);
  request.url = fake.base_url() + "/thing";
  request.body = std::move(body);
  if (!request.body.empty()) request.headers.add("Content-Type", "application/json");
  return request;
}

// A test CA that the client trusts for the life of the test.
class TrustingTestCa {
 protected:
  TrustingTestCa() : ca_(dir_.path()), certificate_(ca_.issue({"localhost"})) { set_test_ca_bundle(ca_.bundle().string()); }
  ~TrustingTestCa() {
    close_idle_connections_for_tests();
    set_test_ca_bundle("");
  }

  testing::TempDir dir_;
  testing::TestCa ca_;
  testing::ServerCertificate certificate_;
};

// Plain HTTP or TLS.
class OnTheWire : public ::testing::TestWithParam<bool>, protected TrustingTestCa {
 protected:
  std::unique_ptr<WireFake> fake(testing::WireScript script) {
    return GetParam() ? std::make_unique<WireFake>(std::move(script), certificate_)
                      : std::make_unique<WireFake>(std::move(script));
  }
};

std::string scheme_name(const ::testing::TestParamInfo<bool>& info) { return info.param ? "https" : "http"; }

struct Resend {
  std::string name;
  std::string method;
  std::string body;
};

// The second request rides on the connection the first left; the server reads it and closes the
// connection without a byte. libcurl on its own would send it again on a new connection.
class SecondRequestDies : public ::testing::TestWithParam<std::tuple<bool, Resend>>, protected TrustingTestCa {};

TEST_P(SecondRequestDies, FailsAsAClosedConnectionAndIsNotSentAgain) {
  const auto& [https, shape] = GetParam();
  auto script = [](const WireRequest& r) { return r.on_connection == 0 ? ok_reply() : WireAnswer::closing(); };
  auto fake = https ? std::make_unique<WireFake>(script, certificate_) : std::make_unique<WireFake>(script);

  auto first = collect_reply({}, request_to(*fake, shape.method, shape.body));
  ASSERT_TRUE(first) << first.error().detail;
  auto second = collect_reply({}, request_to(*fake, shape.method, shape.body));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().failure, TransferFailure::Broken);
  EXPECT_FALSE(second.error().head_received);
  EXPECT_TRUE(second.error().transient);

  const auto requests = fake->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].connection, 0);
  EXPECT_EQ(requests[1].on_connection, 1);
  EXPECT_EQ(requests[1].body, shape.body);
  // Not even a connection was opened for a second try.
  EXPECT_EQ(fake->connections(), 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, SecondRequestDies,
                         ::testing::Combine(::testing::Bool(),
                                            ::testing::Values(Resend{"post", "POST", R"({"call":1})"},
                                                              Resend{"get", "GET", ""}, Resend{"delete", "DELETE", ""})),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param) ? "https_" : "http_") + std::get<1>(info.param).name;
                         });

TEST_P(OnTheWire, AConnectionItsServerClosedWhileIdleCostsNoRequest) {
  auto fake = this->fake([](const WireRequest&) { return ok_reply(); });
  ASSERT_TRUE(collect_reply({}, request_to(*fake, "POST", "{}")));
  ASSERT_EQ(fake->close_idle_connections(), 1);

  auto next = collect_reply({}, request_to(*fake, "POST", "{}"));
  ASSERT_TRUE(next) << next.error().detail;
  EXPECT_EQ(next->head.status, 200);
  const auto requests = fake->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].connection, 1);
  EXPECT_EQ(fake->connections(), 2);
}

// Where the system gives no socket cookies, the kept connection still serves the next request,
// and once its server closed it, that is seen before the request after goes out.
TEST_P(OnTheWire, WithoutSocketCookiesAConnectionItsServerClosedIsStillFound) {
  struct Unreadable {
    Unreadable() { set_test_socket_cookies_unreadable(true); }
    ~Unreadable() {
      close_idle_connections_for_tests();
      set_test_socket_cookies_unreadable(false);
    }
  } unreadable;
  auto fake = this->fake([](const WireRequest&) { return ok_reply(); });
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(collect_reply({}, request_to(*fake, "POST", "{}")));
  ASSERT_EQ(fake->connections(), 1);
  ASSERT_EQ(fake->close_idle_connections(), 1);

  auto next = collect_reply({}, request_to(*fake, "POST", "{}"));
  ASSERT_TRUE(next) << next.error().detail;
  EXPECT_EQ(next->head.status, 200);
  const auto requests = fake->requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[2].connection, 1);
  EXPECT_EQ(fake->connections(), 2);
}

TEST_P(OnTheWire, ALargeBodyGoesOutAtOnceWithoutAnExpectation) {
  auto fake = this->fake([](const WireRequest&) { return ok_reply(); });
  const std::string body(kLargeBody, 'b');
  auto done = collect_reply({}, request_to(*fake, "POST", body));
  ASSERT_TRUE(done) << done.error().detail;
  const auto requests = fake->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_FALSE(requests[0].header("Expect"));
  EXPECT_EQ(requests[0].body.size(), kLargeBody);
  // libcurl's wait for a "100 Continue" lasts a second.
  EXPECT_LT(requests[0].body_at - requests[0].head_at, 1s);
}

TEST_P(OnTheWire, AServerThatRefusesExpectationsSeesOneRequestAndAnswersIt) {
  auto fake = this->fake([](const WireRequest&) { return ok_reply("done"); });
  fake->refuse_expectations();
  auto done = collect_reply({}, request_to(*fake, "POST", std::string(kLargeBody, 'b')));
  ASSERT_TRUE(done) << done.error().detail;
  EXPECT_EQ(done->head.status, 200);
  EXPECT_EQ(done->heads_seen, 1);
  EXPECT_EQ(done->body, "done");
  EXPECT_EQ(fake->requests().size(), 1u);
}

TEST_P(OnTheWire, InterimRepliesNeverReachTheCallerAsTheHead) {
  auto fake = this->fake([](const WireRequest&) {
    return WireAnswer{
        .steps = {{0ms, testing::wire_head(100, {})},
                  {0ms, "HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload\r\n\r\n"},
                  {0ms, testing::wire_head(200, {"Content-Type: text/plain", "Content-Length: 5"}) + "final"}}};
  });
  auto done = collect_reply({}, request_to(*fake, "POST", "{}"));
  ASSERT_TRUE(done) << done.error().detail;
  EXPECT_EQ(done->heads_seen, 1);
  EXPECT_EQ(done->head.status, 200);
  EXPECT_FALSE(done->head.headers.contains("Link"));
  EXPECT_EQ(done->body, "final");
}

INSTANTIATE_TEST_SUITE_P(Schemes, OnTheWire, ::testing::Bool(), scheme_name);

// The header names of a request as they arrived, for requests that name their own headers.
struct HeaderCase {
  std::string name;
  std::string method;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string user_agent;
  std::vector<std::string> expected;
};

class OnlyTheCallersHeaders : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(OnlyTheCallersHeaders, AreSentWithHostAndTheBodysLength) {
  WireFake fake([](const WireRequest&) { return ok_reply(); });
  const auto& shape = GetParam();
  Request request;
  request.method = shape.method;
  request.url = fake.base_url() + "/thing";
  request.body = shape.body;
  for (const auto& [name, value] : shape.headers) request.headers.add(name, value);
  ClientOptions options;
  options.user_agent = shape.user_agent;
  ASSERT_TRUE(collect_reply(options, request));
  const auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, shape.method);
  EXPECT_EQ(requests[0].header_names(), shape.expected);
  close_idle_connections_for_tests();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OnlyTheCallersHeaders,
    ::testing::Values(HeaderCase{"bare_get", "GET", "", {}, "", {"Host"}},
                      HeaderCase{"get_with_accept", "GET", "", {{"Accept", "application/json"}}, "", {"Host", "Accept"}},
                      HeaderCase{"post_with_type",
                                 "POST",
                                 "{}",
                                 {{"Content-Type", "application/json"}},
                                 "",
                                 {"Host", "Content-Type", "Content-Length"}},
                      HeaderCase{"post_without_type", "POST", "x=1", {}, "", {"Host", "Content-Length"}},
                      HeaderCase{"delete", "DELETE", "", {{"Mcp-Session-Id", "s1"}}, "", {"Host", "Mcp-Session-Id"}},
                      HeaderCase{"named_agent", "GET", "", {}, "Velmora/1.0.1", {"Host", "User-Agent"}}),
    [](const auto& info) { return info.param.name; });

// A reply that keeps sending, however slowly, is waited for; a silence past the read time-out is
// not, whether it comes before the head or within the body.
struct ReadCase {
  std::string name;
  std::vector<WireAnswer::Step> steps;
  bool passes = false;
};

constexpr auto kReadLimit = 1000ms;
constexpr auto kTrickle = 600ms;   // 0.6 x the limit
constexpr auto kSilence = 1100ms;  // 1.1 x the limit

class ReadTimeOut : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadTimeOut, RestartsWhenBytesArrive) {
  WireFake fake([](const WireRequest&) { return WireAnswer{.steps = GetParam().steps}; });
  ClientOptions options;
  options.read_timeout = kReadLimit;
  auto done = collect_reply(options, request_to(fake, "POST", "{}"));
  if (GetParam().passes) {
    ASSERT_TRUE(done) << done.error().detail;
    EXPECT_EQ(done->body, "abc");
  } else {
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().failure, TransferFailure::Stalled);
  }
  close_idle_connections_for_tests();
}

const std::string kChunkedHead = testing::wire_head(200, {"Content-Type: text/plain", "Transfer-Encoding: chunked"});

INSTANTIATE_TEST_SUITE_P(
    Cases, ReadTimeOut,
    ::testing::Values(
        ReadCase{"a_trickle_passes",
                 {{kTrickle, "HTTP/1.1 200 OK\r\n"},
                  {kTrickle, "Content-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n"},
                  {kTrickle, "1\r\na\r\n"},
                  {kTrickle, "1\r\nb\r\n"},
                  {kTrickle, "1\r\nc\r\n0\r\n\r\n"}},
                 true},
        ReadCase{"a_silent_head_fails", {{kSilence, kChunkedHead + "3\r\nabc\r\n0\r\n\r\n"}}, false},
        ReadCase{"a_silent_body_fails", {{0ms, kChunkedHead + "1\r\na\r\n"}, {kSilence, "2\r\nbc\r\n0\r\n\r\n"}}, false}),
    [](const auto& info) { return info.param.name; });

// With the environment's proxies set and nothing exempted, a request for this machine still goes
// straight to it; one for another host goes through the proxy.
struct LoopbackCase {
  std::string name;
  std::string listen;  // where the service listens
  std::string host;    // how the URL names it
};

class ProxySet : public ::testing::Test {
 protected:
  ProxySet()
      : proxy_([this](const WireRequest& r) {
          ++proxied_;
          return ok_reply("from the proxy " + r.target);
        }) {
    const std::string address = "http://127.0.0.1:" + std::to_string(proxy_.port());
    env_.set("http_proxy", address);
    env_.set("https_proxy", address);
    env_.set("HTTPS_PROXY", address);
    for (const char* name : {"no_proxy", "NO_PROXY", "all_proxy", "ALL_PROXY"}) env_.unset(name);
  }
  ~ProxySet() override { close_idle_connections_for_tests(); }

  testing::ScopedEnv env_;
  std::atomic<int> proxied_{0};
  WireFake proxy_;
};

class EnvironmentProxy : public ProxySet, public ::testing::WithParamInterface<LoopbackCase> {};

TEST_P(EnvironmentProxy, NeverSeesARequestForThisMachine) {
  WireFake service([](const WireRequest&) { return ok_reply("direct"); }, GetParam().listen);
  ClientOptions options;
  options.proxy = ProxyMode::Environment;
  Request request;
  request.url = "http://" + GetParam().host + ":" + std::to_string(service.port()) + "/thing";
  auto done = collect_reply(options, request);
  ASSERT_TRUE(done) << done.error().detail;
  EXPECT_EQ(done->body, "direct");
  EXPECT_EQ(service.requests().size(), 1u);
  EXPECT_EQ(proxied_.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, EnvironmentProxy,
                         ::testing::Values(LoopbackCase{"ipv4", "127.0.0.1", "127.0.0.1"},
                                           LoopbackCase{"ipv4_elsewhere_in_the_block", "127.0.0.2", "127.0.0.2"},
                                           LoopbackCase{"name", "127.0.0.1", "localhost"},
                                           LoopbackCase{"ipv6", "::1", "[::1]"}),
                         [](const auto& info) { return info.param.name; });

TEST_F(ProxySet, CarriesARequestForAnotherHost) {
  ClientOptions options;
  options.proxy = ProxyMode::Environment;
  Request request;
  request.url = "http://service.example/thing";
  auto done = collect_reply(options, request);
  ASSERT_TRUE(done) << done.error().detail;
  EXPECT_EQ(done->body, "from the proxy http://service.example/thing");
  EXPECT_EQ(proxied_.load(), 1);
}

// The caller has its whole reply; the rest of the body is being drained for the connection's
// sake when the caller cancels.
TEST(DrainedRest, ACancelDuringItLeavesTheReplyAndClosesTheConnection) {
  WireFake fake([](const WireRequest& r) {
    if (r.on_connection > 0 || r.target != "/held") return ok_reply("next");
    return WireAnswer{.steps = {{0ms, kChunkedHead + "3\r\nend\r\n"}}, .hold_after = true};
  });
  std::stop_source stop;
  std::thread canceller;
  std::string body;
  ResponseHandler handler;
  handler.on_body = [&](std::string_view chunk) -> Status {
    body.append(chunk);
    return {};
  };
  handler.enough = [&] {
    const bool enough = body.ends_with("end");
    if (enough && !canceller.joinable()) {
      canceller = std::thread([&stop] {
        std::this_thread::sleep_for(20ms);
        stop.request_stop();
      });
    }
    return enough;
  };
  Request request;
  request.url = fake.base_url() + "/held";
  auto done = perform({}, request, handler, stop.get_token());
  canceller.join();
  ASSERT_TRUE(done) << done.error().detail;
  EXPECT_EQ(done->status, 200);
  EXPECT_EQ(body, "end");

  Request next;
  next.url = fake.base_url() + "/next";
  auto after = collect_reply({}, next);
  ASSERT_TRUE(after) << after.error().detail;
  EXPECT_EQ(after->body, "next");
  EXPECT_EQ(fake.connections(), 2);
  close_idle_connections_for_tests();
}

}  // namespace
}  // namespace vlm::http
