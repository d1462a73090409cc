// A request of a streamable HTTP session that never reached its server (a connect that timed out
// on a server that takes no connection, a proxy that refused the tunnel) fails as a server that
// cannot be reached does, never with the text that the remote tool may have acted, and the log
// says why, with the connection's name; the session stays as it would for such a server, and
// serves again once the server is back. A request that did reach the server and lost its reply
// (its connection broke, or the HTTP client's multi interface failed) still says that the server
// may have acted.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/log_capture.hpp"
#include "fakes/mcp_wire_server.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/stored_secrets.hpp"
#include "fakes/temp_dir.hpp"
#include "fakes/test_ca.hpp"
#include "fakes/tunnel_proxy_fake.hpp"
#include "mcp/budget/memory.hpp"
#include "mcp/client/session.hpp"
#include "mcp/client/tools.hpp"
#include "storage/mcp_servers/registry.hpp"
#include "web/http/client.hpp"

VLM_CAPTURE_LOG();

namespace vlm::mcp {
namespace {

using testing::WireAnswer;
using testing::WireFake;
using testing::WireRequest;

// What a server that cannot be reached gets.
const AppError kUnreached = AppError::other("MCP request failed (remote details suppressed)");

WireAnswer tool_done(const WireRequest&, const nlohmann::json& message) {
  return testing::mcp_wire_result(message["id"], {{"content", {{{"type", "text"}, {"text", "done"}}}}});
}

testing::WireScript mcp_server(testing::McpWireCall on_call = tool_done) {
  return [on_call](const WireRequest& r) { return testing::mcp_wire_answer(r, "act", on_call); };
}

std::size_t listings_of(const WireFake& fake) {
  std::size_t count = 0;
  for (const auto& r : fake.requests()) count += r.body.find("\"tools/list\"") != std::string::npos;
  return count;
}

class UnreachedServer : public ::testing::Test {
 protected:
  void SetUp() override {
    set_mcp_memory_limit_for_tests(1ULL << 30);
    store_.open();
  }
  void TearDown() override {
    set_mcp_memory_limit_for_tests(std::nullopt);
    http::close_idle_connections_for_tests();
  }

  Result<McpSession> start(const std::string& url, const std::string& name = "Wire",
                           std::optional<std::string> bearer = std::nullopt) {
    records::ServerConfig config = records::new_http_server_config("wire", name, url);
    config.enabled = true;
    if (bearer) {
      config.bearer_secret_ref = "mcp.wire.bearer";
      auto stored = store_.secrets->set_secret_value(*config.bearer_secret_ref, *bearer);
      if (!stored) return fail(std::move(stored.error()));
    }
    {
      auto locked = store_.db->lock();
      auto saved = mcp_servers::save_mcp_server_record(locked.conn(), config, false);
      if (!saved) return fail(std::move(saved.error()));
    }
    return mcp_client_session(config, McpSessionContext{*store_.db, &*store_.secrets, nullptr, {}}, config.id, {});
  }

  testing::StoredSecrets store_;
};

// The session's connect limit (10 s) passes before the listing's own time-out (30 s).
TEST_F(UnreachedServer, AConnectThatTimesOutIsNoRequestThatMayHaveHadEffects) {
  WireFake fake(mcp_server());
  const std::string url = fake.base_url() + "/mcp";
  const std::size_t logged_before = testing::LogCapture::lines_with("connection=Hanging wire ").size();
  auto session = start(url, "Hanging wire");
  ASSERT_TRUE(session) << session.error().display();
  ASSERT_TRUE(list_session_tools(*session, {}));
  ASSERT_TRUE(fake.wait_for_requests(4));  // initialize, initialized, the standing GET, tools/list

  fake.hold_new_connections();
  ASSERT_GE(fake.close_idle_connections(), 1);
  auto listed = list_session_tools(*session, {});
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error(), kUnreached);
  EXPECT_EQ(listings_of(fake), 1u);
  const auto logged = testing::LogCapture::lines_with("connection=Hanging wire ");
  ASSERT_EQ(logged.size(), logged_before + 1);
  EXPECT_NE(logged.back().find("WARN velmora_lib::mcp::client: MCP request could not be sent"), std::string::npos)
      << logged.back();
  EXPECT_NE(logged.back().find("cause=Timeout was reached"), std::string::npos) << logged.back();

  fake.accept_new_connections();
  auto again = list_session_tools(*session, {});
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(listings_of(fake), 2u);
}

class BehindAProxy : public UnreachedServer {
 protected:
  BehindAProxy() : ca_(ca_dir_.path()), server_(mcp_server(), ca_.issue({"mcp.example"})), proxy_(server_.port()) {
    http::set_test_ca_bundle(ca_.bundle().string());
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY"}) env_.set(name, proxy_.url());
    for (const char* name : {"no_proxy", "NO_PROXY", "all_proxy", "ALL_PROXY"}) env_.unset(name);
  }
  ~BehindAProxy() override { http::set_test_ca_bundle(""); }

  testing::TempDir ca_dir_;
  testing::TestCa ca_;
  WireFake server_;
  testing::TunnelProxyFake proxy_;
  testing::ScopedEnv env_;
};

TEST_F(BehindAProxy, ARefusedTunnelIsNoRequestThatMayHaveHadEffects) {
  const std::string url = "https://mcp.example/mcp";
  auto session = start(url);
  ASSERT_TRUE(session) << session.error().display();
  ASSERT_TRUE(list_session_tools(*session, {}));
  ASSERT_TRUE(server_.wait_for_requests(4));

  proxy_.refuse_with(407);
  proxy_.close_tunnels();
  const std::size_t connects = proxy_.connects().size();
  auto listed = list_session_tools(*session, {});
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error(), kUnreached);
  EXPECT_EQ(proxy_.connects().size(), connects + 1);
  EXPECT_EQ(listings_of(server_), 1u);

  // The proxy lets the session through again: it serves as before.
  proxy_.refuse_with(0);
  auto again = list_session_tools(*session, {});
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(listings_of(server_), 2u);

  proxy_.refuse_with(403);
  proxy_.close_tunnels();
  auto called = call_mcp_tool_budgeted(*session, "act", nlohmann::json::object(), {});
  ASSERT_FALSE(called);
  EXPECT_EQ(called.error(), kUnreached);
  EXPECT_TRUE(testing::mcp_wire_calls(server_.requests()).empty());
}

TEST_F(BehindAProxy, ARefusedTunnelIsLoggedWithTheConnectionAndTheProxysStatus) {
  const std::string bearer = "wire-token-7f3a";
  const std::size_t logged_before = testing::LogCapture::lines_with("connection=Proxied wire ").size();
  auto session = start("https://mcp.example/mcp", "Proxied wire", bearer);
  ASSERT_TRUE(session) << session.error().display();
  ASSERT_TRUE(list_session_tools(*session, {}));
  ASSERT_TRUE(server_.wait_for_requests(4));
  // Nothing is logged while the server is reached.
  EXPECT_EQ(testing::LogCapture::lines_with("connection=Proxied wire ").size(), logged_before);

  proxy_.refuse_with(407);
  proxy_.close_tunnels();
  auto listed = list_session_tools(*session, {});
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error(), kUnreached);
  const auto logged = testing::LogCapture::lines_with("connection=Proxied wire ");
  ASSERT_EQ(logged.size(), logged_before + 1);
  const std::string& line = logged.back();
  EXPECT_NE(line.find("WARN velmora_lib::mcp::client: MCP request could not be sent"), std::string::npos) << line;
  EXPECT_NE(line.find("method=POST"), std::string::npos) << line;
  EXPECT_NE(line.find("cause=代理拒绝了连接 (HTTP 407)"), std::string::npos) << line;
  EXPECT_EQ(line.find(bearer), std::string::npos) << line;
  EXPECT_EQ(line.find("mcp.example"), std::string::npos) << line;
}

// The call goes out and the server holds it; then the HTTP client's multi interface fails.
TEST_F(UnreachedServer, ACallWhoseTransferFailsInTheMultiInterfaceMayHaveHadEffects) {
  WireFake fake(mcp_server([](const WireRequest&, const nlohmann::json&) { return WireAnswer{.hold_after = true}; }));
  auto session = start(fake.base_url() + "/mcp");
  ASSERT_TRUE(session) << session.error().display();
  ASSERT_TRUE(fake.wait_for_requests(3));  // initialize, initialized, the standing GET
  http::set_test_multi_failure(
      [](const http::Request& request) { return request.body.find("\"tools/call\"") != std::string::npos; });
  auto called = call_mcp_tool_budgeted(*session, "act", nlohmann::json::object(), {});
  http::set_test_multi_failure({});
  ASSERT_FALSE(called);
  EXPECT_EQ(called.error(), AppError::other(std::string(kSessionClosedDuringRequestText)));
  // The server did get the call.
  ASSERT_TRUE(fake.wait_for_requests(4));
  EXPECT_EQ(testing::mcp_wire_calls(fake.requests()).size(), 1u);
}

TEST_F(UnreachedServer, ACallTheServerReadAndLeftUnansweredMayHaveHadEffects) {
  WireFake fake(mcp_server([](const WireRequest&, const nlohmann::json&) { return WireAnswer::closing(); }));
  auto session = start(fake.base_url() + "/mcp");
  ASSERT_TRUE(session) << session.error().display();
  auto called = call_mcp_tool_budgeted(*session, "act", nlohmann::json::object(), {});
  ASSERT_FALSE(called);
  EXPECT_EQ(called.error(), AppError::other(std::string(kSessionClosedDuringRequestText)));
  EXPECT_EQ(testing::mcp_wire_calls(fake.requests()).size(), 1u);
}

}  // namespace
}  // namespace vlm::mcp
