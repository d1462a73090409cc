// The streamable HTTP road of a client session against a loopback MCP server that sees every byte
// (plain and HTTPS): a call is never sent twice, an initialize that the server dropped unanswered
// goes out once more, a connection its server closed while idle costs the next call nothing, a
// large call goes out without an expectation, requests carry the protocol's headers and the
// bearer only, and the environment's proxy never sees the loopback server.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "core/util/ascii_text.hpp"
#include "core/util/program_stop.hpp"
#include "fakes/program_stop_lowered.hpp"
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

namespace vlm::mcp {
namespace {

using namespace std::chrono_literals;
using testing::WireAnswer;
using testing::WireFake;
using testing::WireRequest;

constexpr std::string_view kBearerRef = "mcp.wire.bearer";

WireAnswer tool_done(const WireRequest&, const nlohmann::json& message) {
  return testing::mcp_wire_result(message["id"], {{"content", {{{"type", "text"}, {"text", "done"}}}}});
}

std::vector<WireRequest> calls_of(const WireFake& fake) { return testing::mcp_wire_calls(fake.requests()); }

class McpHttpRoad : public ::testing::TestWithParam<bool> {
 protected:
  McpHttpRoad() : ca_(ca_dir_.path()), certificate_(ca_.issue({"localhost"})) {
    http::set_test_ca_bundle(ca_.bundle().string());
  }
  void SetUp() override {
    set_mcp_memory_limit_for_tests(1ULL << 30);
    store_.open();
  }
  void TearDown() override {
    http::set_test_before_kept_send({});
    set_mcp_memory_limit_for_tests(std::nullopt);
    http::close_idle_connections_for_tests();
    http::set_test_ca_bundle("");
  }

  // With `hold_standing_stream` the standing GET is answered as an event stream that stays open
  // without a byte, rather than 405.
  std::unique_ptr<WireFake> server(testing::McpWireCall on_call = tool_done, bool hold_standing_stream = false) {
    return serve([on_call, hold_standing_stream](const WireRequest& r) {
      if (hold_standing_stream && r.method == "GET") {
        return WireAnswer{.steps = {{0ms, testing::wire_head(200, {"Content-Type: text/event-stream"})}},
                          .hold_after = true};
      }
      return testing::mcp_wire_answer(r, "act", on_call);
    });
  }
  std::unique_ptr<WireFake> serve(testing::WireScript script) {
    return GetParam() ? std::make_unique<WireFake>(std::move(script), certificate_)
                      : std::make_unique<WireFake>(std::move(script));
  }

  Result<McpSession> start(const WireFake& fake, bool bearer = false, const std::string& id = "wire") {
    records::ServerConfig config = records::new_http_server_config(id, "Wire", fake.base_url() + "/mcp");
    config.enabled = true;
    if (bearer) {
      config.bearer_secret_ref = std::string(kBearerRef);
      auto stored = store_.secrets->set_secret_value(kBearerRef, "wire-token");
      if (!stored) return fail(std::move(stored.error()));
    }
    {
      auto locked = store_.db->lock();
      auto saved = mcp_servers::save_mcp_server_record(locked.conn(), config, false);
      if (!saved) return fail(std::move(saved.error()));
    }
    return mcp_client_session(config, McpSessionContext{*store_.db, &*store_.secrets, nullptr, {}}, config.id, {});
  }

  testing::TempDir ca_dir_;
  testing::TestCa ca_;
  testing::ServerCertificate certificate_;
  testing::StoredSecrets store_;
};

TEST_P(McpHttpRoad, AToolCallWhoseKeptConnectionClosesIsSentOnceAndEndsTheSession) {
  // The standing GET goes out on a thread of its own and may take the connection the first
  // tools/list left idle. Held open here, it keeps whichever connection it took for good once the
  // server has it; the second tools/list then leaves one idle for the call.
  auto fake = server(
      [](const WireRequest& r, const nlohmann::json& message) {
        return r.on_connection > 0 ? WireAnswer::closing() : tool_done(r, message);
      },
      /*hold_standing_stream=*/true);
  auto session = start(*fake);
  ASSERT_TRUE(session) << session.error().display();
  ASSERT_TRUE(list_session_tools(*session, {}));
  ASSERT_TRUE(fake->wait_for_requests(4));  // initialize, initialized, the GET, tools/list
  ASSERT_TRUE(list_session_tools(*session, {}));

  auto result = call_mcp_tool_budgeted(*session, "act", nlohmann::json::object(), {});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), AppError::other(std::string(kSessionClosedDuringRequestText)));
  const auto calls = calls_of(*fake);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_GT(calls[0].on_connection, 0);
  // The session is over: the user reconnects with a new confirmation.
  auto next = call_mcp_tool_budgeted(*session, "act", nlohmann::json::object(), {});
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error(), AppError::conflict(std::string(kSessionClosedWaitingText)));
  EXPECT_EQ(calls_of(*fake).size(), 1u);
}

// The server closes the connections idle before the call: while they sit in the pool, and once
// more after the pool handed one to the call, before the call goes out on it.
TEST_P(McpHttpRoad, AConnectionItsServerClosedWhileIdleCostsTheNextCallNothing) {
  auto fake = server();
  auto session = start(*fake);
  ASSERT_TRUE(session) << session.error().display();
  ASSERT_TRUE(list_session_tools(*session, {}));
  // The standing GET goes out on a thread of its own: it is read (initialize, initialized, the GET,
  // tools/list) before the idle connections are closed, or its connection, answered a moment
  // later, would stay open for the call.
  ASSERT_TRUE(fake->wait_for_requests(4));
  ASSERT_GE(fake->close_idle_connections(), 1);

  for (const bool after_the_pools_look : {false, true}) {
    SCOPED_TRACE(after_the_pools_look ? "closed after the pool's look" : "closed while idle");
    int closed = 0;
    if (after_the_pools_look) {
      http::set_test_before_kept_send([&](const http::Request&) { closed = fake->close_idle_connections(); });
    }
    auto result = call_mcp_tool_budgeted(*session, "act", nlohmann::json::object(), {});
    http::set_test_before_kept_send({});
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ((*result)["content"][0]["text"], "done");
    if (after_the_pools_look) {
      EXPECT_EQ(closed, 1);
    }
    const auto calls = calls_of(*fake);
    ASSERT_EQ(calls.size(), after_the_pools_look ? 2u : 1u);
    EXPECT_EQ(calls.back().on_connection, 0);
  }
}

// A new session's initialize rides on the connection that the session before left; the server
// reads it and drops the connection without an answer. Nothing can have come of it: it goes out
// once more, on a new connection, and the session starts.
TEST_P(McpHttpRoad, AnInitializeWhoseKeptConnectionDroppedItGoesOutOnceMore) {
  const auto is_initialize = [](const WireRequest& r) {
    const auto message = nlohmann::json::parse(r.body, nullptr, false);
    return message.is_object() && message.value("method", "") == "initialize";
  };
  auto fake = serve([&](const WireRequest& r) {
    if (is_initialize(r) && r.on_connection > 0) return WireAnswer::closing();
    return testing::mcp_wire_answer(r, "act", tool_done);
  });
  auto first = start(*fake);
  ASSERT_TRUE(first) << first.error().display();
  first->shared.reset();  // ends the session: DELETE; its connection stays kept

  auto second = start(*fake, false, "wire-again");
  ASSERT_TRUE(second) << second.error().display();
  auto result = call_mcp_tool_budgeted(*second, "act", nlohmann::json::object(), {});
  ASSERT_TRUE(result) << result.error().display();
  std::vector<WireRequest> initializes;
  for (const auto& r : fake->requests()) {
    if (is_initialize(r)) initializes.push_back(r);
  }
  ASSERT_EQ(initializes.size(), 3u);
  EXPECT_GT(initializes[1].on_connection, 0);
  EXPECT_EQ(initializes[2].on_connection, 0);
  EXPECT_EQ(initializes[2].body, initializes[1].body);
  EXPECT_EQ(calls_of(*fake).size(), 1u);
}

TEST_P(McpHttpRoad, ALargeToolCallGoesOutAtOnceWithoutAnExpectation) {
  auto fake = server();
  auto session = start(*fake);
  ASSERT_TRUE(session) << session.error().display();
  const nlohmann::json arguments = {{"text", std::string(2 * 1024 * 1024, 'x')}};
  auto result = call_mcp_tool_budgeted(*session, "act", arguments, {});
  ASSERT_TRUE(result) << result.error().display();
  const auto calls = calls_of(*fake);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_FALSE(calls[0].header("Expect"));
  EXPECT_GT(calls[0].body.size(), 2u * 1024 * 1024);
  // libcurl's wait for a "100 Continue" lasts a second.
  EXPECT_LT(calls[0].body_at - calls[0].head_at, 1s);
}

TEST_P(McpHttpRoad, AServerThatRefusesExpectationsSeesTheLargeCallOnce) {
  auto fake = server();
  fake->refuse_expectations();
  auto session = start(*fake);
  ASSERT_TRUE(session) << session.error().display();
  auto result = call_mcp_tool_budgeted(*session, "act", {{"text", std::string(2 * 1024 * 1024, 'x')}}, {});
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ((*result)["content"][0]["text"], "done");
  EXPECT_EQ(calls_of(*fake).size(), 1u);
}

std::set<std::string> names_of(const WireRequest& r) {
  std::set<std::string> names;
  for (const auto& name : r.header_names()) names.insert(util::ascii_lowercase(name));
  return names;
}

TEST_P(McpHttpRoad, RequestsCarryTheProtocolsHeadersAndTheBearerOnly) {
  auto fake = server();
  auto session = start(*fake, true);
  ASSERT_TRUE(session) << session.error().display();
  ASSERT_TRUE(call_mcp_tool_budgeted(*session, "act", nlohmann::json::object(), {}));
  session->shared.reset();  // ends the session: DELETE

  const std::set<std::string> session_headers = {"host", "authorization", "mcp-session-id", "mcp-protocol-version"};
  std::set<std::string> post = session_headers;
  post.insert({"content-type", "accept", "content-length"});
  std::set<std::string> get = session_headers;
  get.insert("accept");
  bool deleted = false;
  for (const auto& r : fake->requests()) {
    EXPECT_EQ(r.header("Authorization"), "Bearer wire-token") << r.method;
    const bool initialize = r.method == "POST" && r.on_connection == 0 && r.connection == 0;
    if (initialize) {
      EXPECT_EQ(names_of(r), (std::set<std::string>{"host", "authorization", "content-type", "accept", "content-length"}));
    } else if (r.method == "POST") {
      EXPECT_EQ(names_of(r), post) << r.body;
    } else if (r.method == "GET") {
      EXPECT_EQ(names_of(r), get);
    } else {
      EXPECT_EQ(r.method, "DELETE");
      EXPECT_EQ(names_of(r), session_headers);
      EXPECT_EQ(r.header("Mcp-Session-Id"), std::string(testing::kMcpWireSessionId));
      deleted = true;
    }
  }
  EXPECT_TRUE(deleted);
}

TEST_P(McpHttpRoad, TheEnvironmentsProxyNeverSeesTheLoopbackServer) {
  std::atomic<int> proxied{0};
  WireFake proxy([&](const WireRequest&) {
    ++proxied;
    return WireAnswer::closing();
  });
  testing::ScopedEnv env;
  const std::string address = "http://127.0.0.1:" + std::to_string(proxy.port());
  for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY"}) env.set(name, address);
  for (const char* name : {"no_proxy", "NO_PROXY", "all_proxy", "ALL_PROXY"}) env.unset(name);

  auto fake = server();
  auto session = start(*fake);
  ASSERT_TRUE(session) << session.error().display();
  auto result = call_mcp_tool_budgeted(*session, "act", nlohmann::json::object(), {});
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(calls_of(*fake).size(), 1u);
  EXPECT_EQ(proxied.load(), 0);
  EXPECT_EQ(proxy.connections(), 0);
}

// At the program's end a call is no longer sent, but the session's goodbye, which the closing of
// its connection sends after the program's stop, still reaches the server.
TEST_P(McpHttpRoad, AfterTheProgramsStopNoCallGoesOutButTheSessionStillSaysGoodbye) {
  auto fake = server();
  auto session = start(*fake);
  ASSERT_TRUE(session) << session.error().display();
  const vlm::testing::ProgramStopLowered lowered;
  util::request_program_stop();

  auto result = call_mcp_tool_budgeted(*session, "act", nlohmann::json::object(), {});
  EXPECT_FALSE(result) << "a tool call went out after the program's stop";
  EXPECT_TRUE(calls_of(*fake).empty());
  session->shared.reset();  // ends the session: DELETE

  const auto requests = fake->requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(std::ranges::count_if(requests, [](const WireRequest& r) { return r.method == "DELETE"; }), 1);
  EXPECT_EQ(requests.back().method, "DELETE") << "the session did not end with its DELETE";
  EXPECT_EQ(requests.back().header("Mcp-Session-Id"), std::string(testing::kMcpWireSessionId));
}

INSTANTIATE_TEST_SUITE_P(Schemes, McpHttpRoad, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "https" : "http"; });

}  // namespace
}  // namespace vlm::mcp
