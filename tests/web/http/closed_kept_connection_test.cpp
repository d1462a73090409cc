// A kept connection that its server closes at the worst moment, on plain HTTP and on TLS (where
// the server's close_notify looks to libcurl like data to read): after the pool looked at the
// connection and before the request goes out, or after the server read the request and before
// any answer. What the server saw decides each outcome: a request that never left goes out once
// on a new connection and counts as never sent; one the server may have read goes out again only
// when its caller marked it as acting on nothing, and otherwise fails as sent. And a connection
// whose server said it closes it within a second of idling is not kept for the next request.
#include "web/http/client.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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

constexpr std::string_view kServed = "served";

// When the server closes the kept connection.
enum class Moment {
  // The pool has looked at the connection and found it open; the request has not gone out.
  BeforeSend,
  // The server read the request and closes without a byte of answer.
  AfterRead,
};

struct ClosedCase {
  std::string name;
  Moment moment;
  std::string method;
  std::string body;
  bool repeatable = false;
  // What the request meets on a new connection: the server answers, closes it after reading the
  // request too, or never takes the connection.
  enum class Next { Answers, ClosesToo, NeverAccepted } next = Next::Answers;
  // Outcome: none for a success; else the failure and whether it says the request was sent.
  std::optional<TransferFailure> failure;
  bool request_sent = false;
  // The requests the server read of this transfer, and on which connection the last one came.
  std::size_t requests_read = 1;
  int last_connection = 1;
};

void PrintTo(const ClosedCase& c, std::ostream* out) { *out << c.name; }

class ClosedKeptConnection : public ::testing::TestWithParam<std::tuple<bool, ClosedCase>> {
 protected:
  ClosedKeptConnection() : ca_(dir_.path()), certificate_(ca_.issue({"localhost"})) {
    set_test_ca_bundle(ca_.bundle().string());
  }
  ~ClosedKeptConnection() override {
    set_test_before_kept_send({});
    close_idle_connections_for_tests();
    set_test_ca_bundle("");
  }

  testing::TempDir dir_;
  testing::TestCa ca_;
  testing::ServerCertificate certificate_;
};

TEST_P(ClosedKeptConnection, TheRequestGoesOutOnANewConnectionOnlyWhereThatCannotActTwice) {
  const auto& [https, c] = GetParam();
  // The first request leaves connection 0 kept; the request under test rides on it.
  auto script = [&c](const WireRequest& r) {
    const bool first = r.connection == 0 && r.on_connection == 0;
    const bool closes = !first &&
                        (r.connection == 0 ? c.moment == Moment::AfterRead : c.next == ClosedCase::Next::ClosesToo);
    return closes ? WireAnswer::closing() : WireAnswer::reply(200, "text/plain", kServed);
  };
  auto fake = https ? std::make_unique<WireFake>(script, certificate_) : std::make_unique<WireFake>(script);
  ClientOptions options;
  options.connect_timeout = 500ms;
  Request first;
  first.url = fake->base_url() + "/first";
  ASSERT_TRUE(collect_reply(options, first));

  int closed_before_send = -1;
  if (c.moment == Moment::BeforeSend) {
    set_test_before_kept_send([&](const Request&) {
      closed_before_send = fake->close_idle_connections();
      if (c.next == ClosedCase::Next::NeverAccepted) fake->hold_new_connections();
    });
  }
  Request request;
  request.method = c.method;
  request.url = fake->base_url() + "/thing";
  request.body = c.body;
  request.repeatable = c.repeatable;
  auto done = collect_reply(options, request);
  set_test_before_kept_send({});
  if (c.moment == Moment::BeforeSend) {
    EXPECT_EQ(closed_before_send, 1);
  }

  if (c.failure) {
    ASSERT_FALSE(done) << "status " << done->head.status;
    EXPECT_EQ(done.error().failure, *c.failure) << done.error().detail;
    EXPECT_EQ(done.error().request_sent, c.request_sent);
    EXPECT_FALSE(done.error().head_received);
    EXPECT_TRUE(done.error().transient);
  } else {
    ASSERT_TRUE(done) << done.error().detail;
    EXPECT_EQ(done->head.status, 200);
    EXPECT_EQ(done->body, kServed);
  }
  const auto requests = fake->requests();
  ASSERT_EQ(requests.size(), 1 + c.requests_read);
  for (std::size_t i = 1; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].method, c.method);
    EXPECT_EQ(requests[i].body, c.body);
  }
  EXPECT_EQ(requests.back().connection, c.last_connection);
  if (c.last_connection > 0) {
    EXPECT_EQ(requests.back().on_connection, 0);
  }
  // No connection was opened for nothing.
  EXPECT_EQ(fake->connections(), c.last_connection + 1);
}

using Next = ClosedCase::Next;
const std::string kCall = R"({"call":1})";

INSTANTIATE_TEST_SUITE_P(
    Cases, ClosedKeptConnection,
    ::testing::Combine(::testing::Bool(),
                       ::testing::Values(
                           // Closed before anything left: sent once, on a new connection, whatever the method.
                           ClosedCase{
                               .name = "before_send_post", .moment = Moment::BeforeSend, .method = "POST", .body = kCall},
                           ClosedCase{.name = "before_send_get", .moment = Moment::BeforeSend, .method = "GET"},
                           // The new connection never comes: nothing of the request was sent.
                           ClosedCase{.name = "before_send_post_no_new_connection",
                                      .moment = Moment::BeforeSend,
                                      .method = "POST",
                                      .body = kCall,
                                      .next = Next::NeverAccepted,
                                      .failure = TransferFailure::Timeout,
                                      .request_sent = false,
                                      .requests_read = 0,
                                      .last_connection = 0},
                           // Closed after the server read it: a request that may act is not sent again (other
                           // methods: wire_test), one that acts on nothing goes out once more, and only once.
                           ClosedCase{.name = "after_read_post",
                                      .moment = Moment::AfterRead,
                                      .method = "POST",
                                      .body = kCall,
                                      .failure = TransferFailure::Broken,
                                      .request_sent = true,
                                      .last_connection = 0},
                           ClosedCase{.name = "after_read_repeatable",
                                      .moment = Moment::AfterRead,
                                      .method = "POST",
                                      .body = kCall,
                                      .repeatable = true,
                                      .requests_read = 2},
                           ClosedCase{.name = "after_read_repeatable_closed_again",
                                      .moment = Moment::AfterRead,
                                      .method = "POST",
                                      .body = kCall,
                                      .repeatable = true,
                                      .next = Next::ClosesToo,
                                      .failure = TransferFailure::Broken,
                                      .request_sent = true,
                                      .requests_read = 2})),
    [](const auto& info) {
      return std::string(std::get<0>(info.param) ? "https_" : "http_") + std::get<1>(info.param).name;
    });

// A reply that states its server's idle limit: a connection the server closes within a second
// of going idle is not kept for the next request, where the close would be on its way.
struct StatedLimit {
  std::string name;
  std::string keep_alive;  // the header line; empty: none
  bool kept = true;
};

class ServerIdleLimit : public ::testing::TestWithParam<StatedLimit> {
 protected:
  ~ServerIdleLimit() override { close_idle_connections_for_tests(); }
};

TEST_P(ServerIdleLimit, DecidesWhetherTheNextRequestRidesOnTheConnection) {
  const auto& c = GetParam();
  WireFake fake([&c](const WireRequest&) {
    std::vector<std::string> lines;
    if (!c.keep_alive.empty()) lines.push_back(c.keep_alive);
    return WireAnswer::reply(200, "text/plain", kServed, lines);
  });
  Request request;
  request.url = fake.base_url() + "/thing";
  for (int i = 0; i < 2; ++i) {
    auto done = collect_reply({}, request);
    ASSERT_TRUE(done) << "request " << i << ": " << done.error().detail;
    EXPECT_EQ(done->body, kServed);
  }
  const auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].connection, c.kept ? 0 : 1);
  EXPECT_EQ(fake.connections(), c.kept ? 1 : 2);
}

INSTANTIATE_TEST_SUITE_P(Cases, ServerIdleLimit,
                         ::testing::Values(StatedLimit{"none", ""}, StatedLimit{"thirty_seconds", "Keep-Alive: timeout=30"},
                                           StatedLimit{"one_second", "Keep-Alive: timeout=1", false},
                                           StatedLimit{"none_at_all", "Keep-Alive: timeout=0, max=100", false},
                                           StatedLimit{"in_other_case_after_max", "keep-alive: max=5 , TIMEOUT = 1", false},
                                           StatedLimit{"max_only", "Keep-Alive: max=5"},
                                           StatedLimit{"beyond_any_wait", "Keep-Alive: timeout=9223372036854775807"},
                                           StatedLimit{"unreadable", "Keep-Alive: timeout=soon"}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace vlm::http
