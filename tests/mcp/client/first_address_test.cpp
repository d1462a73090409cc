// A session with a server whose host has two addresses: the first a listener whose accept queue
// is full (its connects neither succeed nor are refused), the second serving. On the session's
// own connect limit (10 s), libcurl gives the first address half of it; each connection the
// session opens reaches the second address once that half has passed, so the session connects
// and lists its tools, three sessions in a row.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/url/ip_address.hpp"
#include "fakes/full_queue.hpp"
#include "fakes/mcp_wire_server.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/stored_secrets.hpp"
#include "fakes/temp_dir.hpp"
#include "fakes/test_ca.hpp"
#include "mcp/budget/memory.hpp"
#include "mcp/client/session.hpp"
#include "mcp/client/tools.hpp"
#include "storage/mcp_servers/registry.hpp"
#include "web/http/client.hpp"
#include "web/sources/download_dns.hpp"

namespace vlm::mcp {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::WireAnswer;
using testing::WireFake;
using testing::WireRequest;

constexpr std::string_view kHost = "two.example";
// Half the session's connect limit of 10 s.
constexpr auto kFirstShare = 5000ms;
constexpr auto kMargin = 750ms;
constexpr int kSessions = 3;

WireAnswer tool_done(const WireRequest&, const nlohmann::json& message) {
  return testing::mcp_wire_result(message["id"], {{"content", {{{"type", "text"}, {"text", "done"}}}}});
}

// The standing stream is held open without a byte, so that it keeps a connection of its own.
WireAnswer serve(const WireRequest& r) {
  if (r.method == "GET") {
    return WireAnswer{.steps = {{0ms, testing::wire_head(200, {"Content-Type: text/event-stream"})}}, .hold_after = true};
  }
  return testing::mcp_wire_answer(r, "act", tool_done);
}

// Where a request stands in a session's start: the client sends one of a later rank only after
// the server answered those of the ranks before it (the initialize request, then the
// initialized notification, then the standing GET; the test asks for the listing once the GET
// has come).
int rank_of(const WireRequest& r) {
  if (r.method == "GET") return 2;
  const auto message = nlohmann::json::parse(r.body, nullptr, false);
  const std::string method = message.is_object() ? message.value("method", "") : "";
  if (method == "initialize") return 0;
  if (method == "notifications/initialized") return 1;
  return 3;
}

class FirstAddressNeverAnswers : public ::testing::Test {
 protected:
  FirstAddressNeverAnswers()
      : ca_(ca_dir_.path()), server_(serve, ca_.issue({std::string(kHost)})), hanging_("127.0.0.2", server_.port()) {
    http::set_test_ca_bundle(ca_.bundle().string());
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) env_.unset(name);
    sources::set_test_resolver([](const std::string& host) -> std::optional<sources::TestResolvedHost> {
      if (host != kHost) return std::nullopt;
      sources::TestResolvedHost out;
      out.addresses = {*url::parse_ip_literal("127.0.0.2"), *url::parse_ip_literal("127.0.0.1")};
      return out;
    });
  }
  void SetUp() override {
    set_mcp_memory_limit_for_tests(1ULL << 30);
    store_.open();
    config_ = records::new_http_server_config("wire", "Wire", url());
    config_.enabled = true;
    auto locked = store_.db->lock();
    auto saved = mcp_servers::save_mcp_server_record(locked.conn(), config_, false);
    ASSERT_TRUE(saved) << saved.error().display();
  }
  void TearDown() override {
    sources::reset_test_network_seams();
    set_mcp_memory_limit_for_tests(std::nullopt);
    http::close_idle_connections_for_tests();
    http::set_test_ca_bundle("");
  }

  std::string url() const { return "https://" + std::string(kHost) + ":" + std::to_string(server_.port()) + "/mcp"; }

  Result<McpSession> start() {
    return mcp_client_session(config_, McpSessionContext{*store_.db, &*store_.secrets, nullptr, {}}, config_.id, {});
  }

  testing::TempDir ca_dir_;
  testing::TestCa ca_;
  WireFake server_;
  testing::FullQueueListener hanging_;
  testing::ScopedEnv env_;
  testing::StoredSecrets store_;
  records::ServerConfig config_;
};

TEST_F(FirstAddressNeverAnswers, ThreeSessionsInARowConnectAndListTheirTools) {
  std::ostringstream report;
  report << "first address never answers, session connect limit 10 s: new connections (ms after what they followed):";
  Clock::duration worst{};
  for (int s = 0; s < kSessions; ++s) {
    const std::size_t before = server_.requests().size();
    const auto started = Clock::now();
    {
      auto session = start();
      ASSERT_TRUE(session) << "session " << s << ": " << session.error().display();
      // The standing GET goes out from a thread of its own: once it holds its connection, the
      // listing cannot ride that one.
      ASSERT_TRUE(server_.wait_for_requests(before + 3, 30s)) << "session " << s;  // initialize, initialized, GET
      const auto listing_at = Clock::now();
      auto listed = list_session_tools(*session, {});
      ASSERT_TRUE(listed) << "session " << s << ": " << listed.error().display();
      ASSERT_TRUE(server_.wait_for_requests(before + 4, 30s)) << "session " << s;  // and tools/list

      const auto all = server_.requests();
      const std::vector<WireRequest> mine(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
      int opened = 0;
      for (const auto& r : mine) {
        if (r.on_connection != 0) continue;
        ++opened;
        // The connection's connect began after the session started, after the server had
        // answered every request of an earlier rank, and for the listing after it was asked for.
        auto after = rank_of(r) == 3 ? listing_at : started;
        for (const auto& earlier : mine) {
          if (rank_of(earlier) < rank_of(r)) after = std::max(after, earlier.head_at);
        }
        const auto took = r.head_at - after;
        EXPECT_GE(took, kFirstShare) << "session " << s << ", connection " << r.connection;
        EXPECT_LT(took, kFirstShare + kMargin) << "session " << s << ", connection " << r.connection;
        worst = std::max(worst, took);
        report << ' ' << std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
      }
      // The standing stream holds one connection, so the listing came on another.
      EXPECT_GE(opened, 2) << "session " << s;
    }
    // The next session finds no kept connection and opens its own.
    http::close_idle_connections(url());
  }
  report << "; worst " << std::chrono::duration_cast<std::chrono::milliseconds>(worst).count() << " ms";
  std::cout << report.str() << std::endl;
}

}  // namespace
}  // namespace vlm::mcp
