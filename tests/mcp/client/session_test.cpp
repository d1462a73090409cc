// Client sessions against real MCP peers: the SDK fixture and the SDK's "everything" server over
// stdio, and the fixture as a streamable HTTP server on 127.0.0.1 (plain and HTTPS).
#include "mcp/client/session.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "fakes/temp_dir.hpp"
#include "fakes/test_ca.hpp"
#include "interop_peer.hpp"
#include "mcp/budget/memory.hpp"
#include "mcp/client/request.hpp"
#include "mcp/client/tools.hpp"
#include "storage/credentials/credential_store.hpp"
#include "storage/credentials/secret_refs.hpp"
#include "storage/mcp_servers/registry.hpp"
#include "storage/schema/open.hpp"
#include "web/http/client.hpp"

namespace vlm::mcp {
namespace {

using records::ServerConfig;
using testing::HttpFixture;

// Runs whole client sessions from a stored server record through the handshake, the tool listing
// and tool calls to the shutdown, against real server processes over stdio, HTTP and HTTPS. Most
// tests save a record and open the session with start(), then compare exact errors and look at
// whether the session still serves. The database row matters as much as the config passed in, so a
// test can edit or disable the row to see a session refused. Server output lines, pid files and a
// request log show what happened on the far side.
constexpr std::string_view kBearerRef = "mcp.fixture.bearer";

// Gives each test its own database, credential store and memory limit. Sessions are locals of the
// test body, so they are gone before the database and secrets that context() hands them.
class McpSessions : public ::testing::Test {
 protected:
  void SetUp() override {
    set_mcp_memory_limit_for_tests(1ULL << 30);
    // A failed ASSERT in SetUp keeps the test body from running, so the tests may dereference db_
    // and secrets_ without checking.
    auto db = schema::open_manager_db(tmp_.path() / "manager.db");
    ASSERT_TRUE(db) << db.error().display();
    db_.emplace(std::move(*db));
    std::filesystem::create_directories(tmp_.path() / "app");
    auto store = credentials::credential_store_open(tmp_.path() / "app");
    ASSERT_TRUE(store) << store.error().display();
    secrets_.emplace(*db_, *store);
  }
  void TearDown() override { set_mcp_memory_limit_for_tests(std::nullopt); }

  // An ASSERT in a helper leaves only the helper: the test is marked as failed, but its body goes
  // on.
  void store_secret(std::string_view key, std::string_view value) {
    auto stored = secrets_->set_secret_value(key, value);
    ASSERT_TRUE(stored) << stored.error().display();
  }
  void save(const ServerConfig& config) {
    // The lock lasts until this helper returns, so it is free again before start() opens the
    // session.
    auto locked = db_->lock();
    auto saved = mcp_servers::save_mcp_server_record(locked.conn(), config, false);
    ASSERT_TRUE(saved) << saved.error().display();
  }
  McpSessionContext context() const { return McpSessionContext{*db_, &*secrets_, nullptr, {}}; }

  static ServerConfig stdio_record(std::vector<std::string> args, std::string id = "fixture") {
    ServerConfig config = records::new_stdio_server_config(std::move(id), "Fixture", testing::node_program(),
                                                           std::move(args));
    // Set by hand because a session for a disabled record is refused.
    config.enabled = true;
    return config;
  }
  // Extra options go after the mode: "plain" with {"--pid-file", p} runs the script with stdio
  // --mode plain --pid-file p.
  static ServerConfig fixture_record(std::string mode, std::vector<std::string> more = {}) {
    std::vector<std::string> args{testing::fixture_script(), "stdio", "--mode", std::move(mode)};
    args.insert(args.end(), more.begin(), more.end());
    return stdio_record(std::move(args));
  }
  static ServerConfig http_record(const std::string& url, bool bearer) {
    ServerConfig config = records::new_http_server_config("fixture", "Fixture", url);
    config.enabled = true;
    // Only the reference goes into the record; the value must have been stored under the same key
    // with store_secret().
    if (bearer) config.bearer_secret_ref = std::string(kBearerRef);
    return config;
  }

  // The row and the confirmed config are identical here. Tests that need them to differ save the
  // row themselves and call mcp_client_session directly.
  Result<McpSession> start(const ServerConfig& config, std::stop_token cancel = {}) {
    save(config);
    return mcp_client_session(config, context(), config.id, cancel);
  }

  // The order matters for destruction, which runs backwards: the secrets go before the database
  // they were built on, and the directory with its files goes last.
  testing::TempDir tmp_;
  std::optional<db::ManagerDb> db_;
  std::optional<credentials::SecretService> secrets_;
};

// Keeps the order of the listing, which the paging test compares as well.
std::vector<std::string> remote_names(const std::vector<BridgedToolEntry>& entries) {
  std::vector<std::string> names;
  for (const auto& entry : entries) names.push_back(entry.remote_name);
  return names;
}

TEST_F(McpSessions, ListsAndCallsTheEverythingServerOverStdio) {
  auto session = start(stdio_record({testing::everything_script(), "stdio"}, "everything"));
  ASSERT_TRUE(session) << session.error().display();
  auto tools = list_session_tools(*session, {});
  ASSERT_TRUE(tools) << tools.error().display();
  auto names = remote_names(*tools);
  ASSERT_NE(std::find(names.begin(), names.end(), "echo"), names.end());
  // rfind with position 0 can match only at the start, so this is a prefix test. The listed name
  // carries the record's id, while the calls use the bare remote name.
  EXPECT_EQ(tools->front().name.rfind("mcp__everything__", 0), 0U);

  auto result = call_mcp_tool_budgeted(*session, "echo", {{"message", "hello"}}, {});
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ((*result)["content"][0]["text"], "Echo: hello");
  EXPECT_FALSE(session->shared->has_credentials);
  EXPECT_TRUE(stop_mcp_session_child(*session));
}

TEST_F(McpSessions, HttpRequestsCarryTheBearerAndResultsComeBackRedacted) {
  const std::string log = (tmp_.path() / "requests.log").string();
  HttpFixture server({"--request-log", log});
  // The quote inside makes the raw secret differ from its JSON form, which has a backslash before
  // that quote. Both forms have to be redacted.
  const std::string secret = "tok\"en-42";
  store_secret(kBearerRef, secret);
  auto session = start(http_record(server.url(), true));
  ASSERT_TRUE(session) << session.error().display();
  EXPECT_TRUE(session->shared->has_credentials);

  auto tools = list_session_tools(*session, {});
  ASSERT_TRUE(tools) << tools.error().display();
  auto result = call_mcp_tool_budgeted(*session, "echo_auth", nlohmann::json::object(), {});
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ((*result)["content"][0]["text"], "[REDACTED]");
  EXPECT_EQ((*result)["content"][1]["text"], "\"[REDACTED]\"");
  // Searches for the tail behind the quote, which is the same in the raw and the escaped form, so
  // a leak of either is found.
  EXPECT_EQ(result->dump().find("en-42"), std::string::npos);

  // Must come before the log is read, or the DELETE expected below would not be in it yet.
  session->shared.reset();  // ends the session: DELETE
  std::ifstream in(log);
  std::string line;
  int requests = 0;
  std::set<std::string> methods;
  while (std::getline(in, line)) {
    ++requests;
    // A line holds the method, a space and the authorization value. Splitting at the first space
    // turns "POST Bearer x" into "POST" and "Bearer x", so the space inside the value survives.
    methods.insert(line.substr(0, line.find(' ')));
    EXPECT_EQ(line.substr(line.find(' ') + 1), "Bearer " + secret) << line;
  }
  EXPECT_GE(requests, 4);  // initialize, initialized, the standing GET, tools/list, tools/call, DELETE
  EXPECT_TRUE(methods.contains("POST"));
  EXPECT_TRUE(methods.contains("DELETE"));
}

TEST_F(McpSessions, AnEchoThatSurvivesCleaningIsWithheldAndClosesTheConnection) {
  HttpFixture server({});
  // Neither 7 nor 8 contains the secret, but the serialized array [7,8] does, so cleaning value by
  // value cannot remove it.
  store_secret(kBearerRef, "7,8");  // only the array's text shows it, no single value
  auto session = start(http_record(server.url(), true));
  ASSERT_TRUE(session) << session.error().display();
  auto result = call_mcp_tool_budgeted(*session, "numbers", nlohmann::json::object(), {});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), AppError::other("MCP result withheld by credential filter"));
  // A harmless call shows that the whole connection was closed, not just the one result withheld.
  auto next = call_mcp_tool_budgeted(*session, "echo", {{"text", "x"}}, {});
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error(), AppError::conflict("MCP 连接已关闭；请重新确认并连接"));
}

TEST_F(McpSessions, ReachesAnHttpsServerThroughTheTestCa) {
  testing::TempDir ca_dir;
  testing::TestCa ca(ca_dir.path());
  const auto cert = ca.issue({"localhost"});
  // The bundle is a process-wide setting and has to be in place before the session makes its first
  // TLS connection.
  http::set_test_ca_bundle(ca.bundle().string());
  HttpFixture server({"--tls", cert.cert_pem.string(), cert.key_pem.string()});
  auto session = start(http_record(server.url("https"), false));
  ASSERT_TRUE(session) << session.error().display();
  auto result = call_mcp_tool_budgeted(*session, "echo", {{"text", "over tls"}}, {});
  // The session ends while the test CA is still in force, since ending it sends a request too. The
  // result is asserted only after the cleanup, because a failing ASSERT would return and skip it.
  session->shared.reset();
  http::set_test_ca_bundle("");
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ((*result)["content"][0]["text"], "over tls");
}

// One server paging behaviour with its outcome, either the listed names or the error. The name
// becomes the test's suffix, so it must be unique and made of characters gtest accepts.
struct PagingCase {
  std::string name;
  std::string mode;
  std::vector<std::string> listed;  // empty: the listing fails with `error`
  std::string error;
};

// Adds the parameter to the session fixture, so the paging tests get the same database and
// start().
class McpPaging : public McpSessions, public ::testing::WithParamInterface<PagingCase> {};

TEST_P(McpPaging, ListsEveryPageOrRefusesTheServersCursors) {
  auto session = start(fixture_record(GetParam().mode));
  ASSERT_TRUE(session) << session.error().display();
  auto tools = list_session_tools(*session, {});
  if (GetParam().listed.empty()) {
    ASSERT_FALSE(tools);
    EXPECT_EQ(tools.error(), AppError::invalid(GetParam().error));
  } else {
    ASSERT_TRUE(tools) << tools.error().display();
    EXPECT_EQ(remote_names(*tools), GetParam().listed);
  }
}

// The first case expects four tools from three pages, in server order. The other two servers would
// keep a naive loop going: one repeats a cursor, the other sends a cursor with a page that has no
// tools.
INSTANTIATE_TEST_SUITE_P(Pages, McpPaging,
                         ::testing::Values(PagingCase{"ThreePages", "paging", {"alpha", "beta", "gamma", "delta"}, ""},
                                           PagingCase{"RepeatedCursor", "repeat-cursor", {}, "MCP 分页游标无效或循环"},
                                           PagingCase{"EmptyPageWithCursor", "empty-page", {}, "MCP 工具分页未取得进展"}),
                         [](const auto& info) { return info.param.name; });

// No shorter limit is set, so this test waits out the real twenty seconds.
TEST_F(McpSessions, AServerThatNeverAnswersTheHandshakeTimesOutAfterTwentySeconds) {
  HttpFixture server({"--mode", "mute-handshake"});
  auto session = start(http_record(server.url(), false));
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error(), AppError::other("MCP 启动超时（20 秒）。请检查服务地址和网络连接。未调用任何工具。"));
}

TEST_F(McpSessions, AChildThatExitsDuringTheHandshakeFailsItAndIsReaped) {
  const auto pid_file = tmp_.path() / "pid";
  auto session = start(fixture_record("crash-handshake", {"--pid-file", pid_file.string()}));
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().kind(), ErrorKind::Other);
  // Only the start of the message is compared; the rest is left open and printed on a mismatch.
  EXPECT_EQ(session.error().text().rfind("MCP 启动握手失败。", 0), 0U) << session.error().text();
  std::ifstream in(pid_file);
  pid_t pid = 0;
  ASSERT_TRUE(in >> pid);
  // A zombie still counts as existing, so false means that the child was reaped and did not merely
  // exit.
  EXPECT_FALSE(testing::process_exists(pid));
}

TEST_F(McpSessions, ACancelledCallClosesTheConnection) {
  HttpFixture server({});
  auto session = start(http_record(server.url(), false));
  ASSERT_TRUE(session) << session.error().display();
  std::stop_source cancel;
  std::thread canceller([&] {
    // Waits until the server reports the call, so the cancellation hits a request in flight and
    // not one that was never sent.
    EXPECT_EQ(server.next_line(), "CALLED slow");
    cancel.request_stop();
  });
  auto result = call_mcp_tool_budgeted(*session, "slow", nlohmann::json::object(), cancel.get_token());
  // Joined before the first ASSERT: an early return with a joinable thread would end the process
  // in the thread's destructor.
  canceller.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), AppError::cancelled());
  auto next = call_mcp_tool_budgeted(*session, "echo", {{"text", "x"}}, {});
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error(), AppError::conflict("MCP 连接已关闭；请重新确认并连接"));
}

TEST_F(McpSessions, ARequestPastItsTimeOutSaysTheServerMayHaveActedAndLeavesTheSessionOpen) {
  HttpFixture server({});
  auto session = start(http_record(server.url(), false));
  ASSERT_TRUE(session) << session.error().display();
  // Goes below call_mcp_tool_budgeted to choose its own time-out of 300 ms.
  auto timed_out = run_session_request(*session->shared, {}, std::chrono::milliseconds(300), "tools/call",
                                       {{"name", "slow"}, {"arguments", nlohmann::json::object()}});
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error(), AppError::other("MCP request timed out; external effects may already have occurred"));
  // Proves that the server had received the call, which is why the error speaks of possible
  // effects.
  EXPECT_EQ(server.next_line(), "CALLED slow");
  // Unlike a cancelled call, a timed-out one leaves the session open, and the next call is
  // answered normally.
  EXPECT_FALSE(session->shared->closed());
  auto next = call_mcp_tool_budgeted(*session, "echo", {{"text", "after"}}, {});
  ASSERT_TRUE(next) << next.error().display();
  EXPECT_EQ((*next)["content"][0]["text"], "after");
}

TEST_F(McpSessions, AStdioServerThatStopsReadingHoldsNoCallerPastItsTimeOutOrCancellation) {
  auto session = start(fixture_record("deaf"));
  ASSERT_TRUE(session) << session.error().display();
  // Far more than a pipe holds: the line cannot be written while the server reads nothing.
  const nlohmann::json big = {{"name", "echo"}, {"arguments", {{"text", std::string(1 << 20, 'x')}}}};
  auto timed_out = run_session_request(*session->shared, {}, std::chrono::milliseconds(200), "tools/call", big);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error(), AppError::other(std::string(kRequestTimedOutText)));

  // A turn's call waits behind the line that is still being written, until the turn is cancelled.
  std::stop_source cancel;
  const auto started = std::chrono::steady_clock::now();
  auto call = std::async(std::launch::async, [&] {
    return call_mcp_tool_budgeted(*session, "echo", {{"text", "after"}}, cancel.get_token());
  });
  // The stop may arrive before the call begins to wait or during the wait; both must end in the
  // same cancelled error.
  cancel.request_stop();
  auto cancelled = call.get();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), AppError::cancelled());
  // The server never reads the stuck line, so a quick return shows that the waiting call does not
  // depend on that write finishing.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
}

TEST_F(McpSessions, AnEditedRecordEndsTheSessionAndIsNeverReconnected) {
  const ServerConfig config = fixture_record("plain");
  auto session = start(config);
  ASSERT_TRUE(session) << session.error().display();
  ServerConfig edited = config;
  // The arguments decide what gets started, so this edit voids the confirmation; an edit of the
  // description alone does not, as the next test shows.
  edited.args.push_back("--extra");
  {
    auto locked = db_->lock();
    // The inner block releases the database lock before the call, whose outcome depends on the
    // stored row.
    ASSERT_TRUE(mcp_servers::update_mcp_server_row(locked.conn(), edited));
  }
  const AppError changed = AppError::denied("MCP configuration changed or was disabled; reconnect with confirmation");
  auto result = call_mcp_tool_budgeted(*session, "echo", {{"text", "x"}}, {});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), changed);
  // Asking explicitly for an open session gives the same refusal, so the edited record is not
  // picked up by a silent reconnect.
  auto again = ensure_mcp_session_open(*session);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), changed);
  EXPECT_TRUE(session->shared->closed());
}

TEST_F(McpSessions, ADescriptionOnlyEditStillStarts) {
  ServerConfig confirmed = fixture_record("plain");
  ServerConfig stored = confirmed;
  stored.description = "edited";
  save(stored);
  // Called directly because start() would save the confirmed config, and the row would no longer
  // differ from it.
  auto session = mcp_client_session(confirmed, context(), confirmed.id, {});
  ASSERT_TRUE(session) << session.error().display();
}

TEST_F(McpSessions, ADisabledRecordIsRefusedBeforeAnythingStarts) {
  const auto pid_file = tmp_.path() / "pid";
  ServerConfig config = fixture_record("plain", {"--pid-file", pid_file.string()});
  save(config);
  {
    auto locked = db_->lock();
    ASSERT_TRUE(mcp_servers::set_mcp_server_enabled(locked.conn(), config.id, false));
  }
  // The config passed in still says enabled; only the row was switched off, so the refusal has to
  // come from the stored state.
  auto session = mcp_client_session(config, context(), config.id, {});
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error(), AppError::denied("MCP server is disabled"));
  // The fixture writes this file when it runs, so its absence shows that no child was started.
  EXPECT_FALSE(std::filesystem::exists(pid_file));
}

TEST_F(McpSessions, AResultOverTheFrameBudgetIsRefusedWithTheConnectionsBudget) {
  HttpFixture server({"--json"});
  auto session = start(http_record(server.url(), false));
  ASSERT_TRUE(session) << session.error().display();
  // 17 * 1024 * 1024 is 17825792 bytes, over the 16777216 named in the error, yet far below a
  // quarter of the fixture's 1 GiB, which is 268435456.
  auto result = call_mcp_tool_budgeted(*session, "big", {{"size", 17 * 1024 * 1024}}, {});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            AppError::invalid("MCP 工具结果超过本连接的单帧处理预算（16777216 字节）。请缩小单次结果或减少并发。"));
  EXPECT_TRUE(session->shared->closed());
}

TEST_F(McpSessions, AStdioLinePastTheFrameBudgetTripsTheGuard) {
  // Set before start() so that the session's guard is created with the small budget. 1048576 / 4 =
  // 262144, and the 300000 bytes requested below exceed it.
  set_mcp_memory_limit_for_tests(1024 * 1024);  // frame budget: a quarter, 262144 bytes
  auto session = start(fixture_record("plain"));
  ASSERT_TRUE(session) << session.error().display();
  EXPECT_EQ(session->shared->guard->limit(), 262144U);
  auto result = call_mcp_tool_budgeted(*session, "big", {{"size", 300000}}, {});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), AppError::invalid("MCP stdio 单条消息超过本连接的传输上限（262144 字节），连接已关闭。"));
}

TEST_F(McpSessions, ArgumentsThatAreNoObjectLeaveTheConnectionUsable) {
  auto session = start(fixture_record("plain"));
  ASSERT_TRUE(session) << session.error().display();
  // An empty array, a string and null: even a value without content is not taken for an empty
  // object.
  for (const nlohmann::json& arguments : {nlohmann::json::array(), nlohmann::json("text"), nlohmann::json()}) {
    auto refused = call_mcp_tool_budgeted(*session, "echo", arguments, {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), AppError::invalid("MCP 工具参数必须是 JSON 对象"));
  }
  auto failed = call_mcp_tool_budgeted(*session, "fail", nlohmann::json::object(), {});
  // A tool that reports failure is still a successful request; the failure is in the result's
  // isError, not in the error of the Result.
  ASSERT_TRUE(failed) << failed.error().display();
  EXPECT_EQ((*failed)["isError"], true);
}

TEST_F(McpSessions, AChildIgnoringSigtermIsStoppedAndReaped) {
  const auto pid_file = tmp_.path() / "pid";
  auto session = start(fixture_record("ignore-sigterm", {"--pid-file", pid_file.string()}));
  ASSERT_TRUE(session) << session.error().display();
  std::ifstream in(pid_file);
  pid_t pid = 0;
  // The pid is read before the stop, while the child is known to have started.
  ASSERT_TRUE(in >> pid);
  const auto begun = std::chrono::steady_clock::now();
  EXPECT_TRUE(stop_mcp_session_child(*session));
  // Bounds the whole stop, including the time given to a child that does not react to SIGTERM.
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(4));
  EXPECT_FALSE(testing::process_exists(pid));
}

TEST_F(McpSessions, ASecondHolderWaitsForTheRequestPermit) {
  auto session = start(fixture_record("plain"));
  ASSERT_TRUE(session) << session.error().display();
  // An optional, so that the test can release the permit at a chosen moment with reset().
  std::optional<RequestPermit> first;
  {
    auto taken = acquire_mcp_session_slot(*session, {});
    ASSERT_TRUE(taken);
    // Ownership moves out of the block, leaving first as the one holder of the permit.
    first.emplace(std::move(*taken));
  }
  // A holder that gives up while waiting gets Cancelled, not the permit.
  std::stop_source give_up;
  // Requested before the attempt, because the permit is held by this same thread and an
  // uncancelled wait here would never end.
  give_up.request_stop();
  auto refused = acquire_mcp_session_slot(*session, give_up.get_token());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), AppError::cancelled());

  // The second holder gets the permit only once the first one has let it go.
  std::atomic<bool> first_held{true};
  std::atomic<bool> granted_while_held{false};
  std::thread waiter([&] {
    auto second = acquire_mcp_session_slot(*session, {});
    ASSERT_TRUE(second);
    // Records whether the flag was still up when the permit was granted; true would mean that two
    // holders overlapped.
    granted_while_held = first_held.load();
  });
  // The flag is lowered before the permit is released. The other way round, the waiter could get
  // the permit properly and still read true.
  first_held = false;
  first.reset();
  waiter.join();
  EXPECT_FALSE(granted_while_held);
  // The waiter's permit was local to its thread and went with it, so after the join this call
  // finds the slot free.
  auto third = acquire_mcp_session_slot(*session, {});
  EXPECT_TRUE(third);
}

}  // namespace
}  // namespace vlm::mcp
