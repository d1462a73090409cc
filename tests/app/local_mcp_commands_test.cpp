// The local MCP server's commands over a real start-up: the start-up task, the confirmation word,
// the status the settings page reads and the stop.
#include <gtest/gtest.h>
#include <httplib.h>

#include <future>

#include <nlohmann/json.hpp>

#include "app/app_state.hpp"
#include "app/async_runtime.hpp"
#include "app/setup.hpp"
#include "command_answers.hpp"
#include "fakes/temp_dir.hpp"
#include "mcp/local_server/server.hpp"
#include "mcp/local_server/context.hpp"
#include "test_app_shell.hpp"

namespace vlm::app {
namespace {

using nlohmann::json;

// The tests play two parts against one running program. Commands sent through app_ are the
// desktop, while rpc() is an outside client speaking HTTP. An outside call needs start_server()
// for the port, then open_session() for the session id, and rpc() adds the bearer token that the
// running server holds.
class LocalMcpCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = std::make_unique<testing::TestApp>(dir_.path() / "app");
    // The fixture keeps its own reference because TearDown shuts the runtime down itself, after it
    // was handed to the application state here.
    runtime_ = std::make_shared<AsyncRuntime>(2);
    app_->state().manage(CommandRuntime{runtime_});
    ASSERT_TRUE(setup_app(*app_));
    // The start-up task has looked for the user's wish (there is none) and told the page.
    ASSERT_EQ(app_->wait_for_events("mcp://restore-progress"), std::vector<std::string>{"null"});
  }
  void TearDown() override {
    // Sent after every test, also after the one that has already stopped the server, so a stop
    // with nothing running must answer normally too. The runtime is shut down only afterwards.
    testing::expect_answer(*app_, "mcp_server_stop", json::object());
    runtime_->shutdown();
  }

  // The bearer token of the running start, read back from the credential store.
  std::string token() {
    // try_state gives a pointer to the stored shared_ptr, hence the double step. Call this only
    // while the server runs, as the token is taken from its context.
    const auto* server = app_->try_state<std::shared_ptr<local_mcp::LocalMcpServer>>();
    return (*server)->context()->auth.token;
  }

  // The "vlm_local" row's name and url, or none.
  std::optional<std::string> local_row() {
    auto guard = app_->try_state<AppState>()->db.lock();
    // The outer value() unwraps the database result; the optional inside is empty when the row
    // does not exist.
    return guard.conn()
        .query_optional("SELECT name||'|'||url FROM mcp_servers WHERE id='vlm_local'", {},
                        [](const db::Row& row) { return row.get<std::string>(0); })
        .value();
  }

  // A JSON-RPC request to the started endpoint; the answer parsed.
  json rpc(int port, const std::optional<std::string>& session, std::string_view method, json params,
           std::string* new_session = nullptr) {
    httplib::Client client("127.0.0.1", port);
    // An exported call is not answered until somebody decides on its approval, so the client must
    // be willing to wait far longer than for an ordinary request.
    client.set_read_timeout(120, 0);
    httplib::Headers headers{{"Authorization", "Bearer " + token()}, {"Accept", "application/json"}};
    // Only the initialize request goes without a session; later calls send the id it returned.
    if (session) headers.emplace("Mcp-Session-Id", *session);
    json body{{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", std::move(params)}};
    auto answer = client.Post("/mcp", headers, body.dump(), "application/json");
    EXPECT_TRUE(answer);
    // The function returns json and cannot use ASSERT, so a missing answer is recorded above and
    // left here before it is dereferenced.
    if (!answer) return json();
    EXPECT_EQ(answer->status, 200) << answer->body;
    if (new_session) *new_session = answer->get_header_value("Mcp-Session-Id");
    // With exceptions turned off, a body that is not JSON gives a discarded value instead of
    // throwing.
    return json::parse(answer->body, nullptr, false);
  }

  int start_server() {
    const json started = testing::expect_answer(*app_, "mcp_server_start", json{{"confirmation", "EAVTL_BSEVV_EVV"}});
    const std::string endpoint = started["endpoint"];
    // The text after the fixed prefix starts with the port and std::stoi stops at the first
    // character that is no digit, so "49152/mcp" gives 49152.
    return std::stoi(endpoint.substr(std::string("http://127.0.0.1:").size()));
  }

  std::string open_session(int port) {
    std::string session;
    rpc(port, std::nullopt, "initialize",
        json{{"protocolVersion", "2025-11-25"},
             {"capabilities", json::object()},
             {"clientInfo", {{"name", "t"}, {"version", "1"}}}},
        &session);
    return session;
  }

  // Members are destroyed in reverse order, so the application is gone before its temporary folder
  // is removed.
  vlm::testing::TempDir dir_;
  std::unique_ptr<testing::TestApp> app_;
  std::shared_ptr<AsyncRuntime> runtime_;
};

TEST_F(LocalMcpCommands, StartNeedsTheConfirmationWordThenRunsUntilStopped) {
  // The same word in lower case is refused, so the comparison is exact; the status read next shows
  // that the attempt started nothing.
  EXPECT_EQ(testing::expect_refusal(*app_, "mcp_server_start", json{{"confirmation", "eavtl_bsevv_evv"}}),
            "需在桌面确认开启本地工具");
  EXPECT_EQ(testing::expect_answer(*app_, "mcp_server_status", json::object())["running"], false);

  const json started = testing::expect_answer(*app_, "mcp_server_start", json{{"confirmation", "EAVTL_BSEVV_EVV"}});
  EXPECT_EQ(started["running"], true);
  EXPECT_EQ(started["startupRequested"], true);
  EXPECT_EQ(started["tokenRef"], "mcp.local_server.token");
  EXPECT_EQ(started["activeCalls"], 0);
  EXPECT_TRUE(started["endpoint"].get<std::string>().starts_with("http://127.0.0.1:"));
  // Whole-object equality: the status page must report the same endpoint, token reference and
  // counters as the start did.
  EXPECT_EQ(testing::expect_answer(*app_, "mcp_server_status", json::object()), started);
  // The program's own agent is connected to the endpoint as "vlm_local".
  EXPECT_EQ(local_row(), "本地 MCP（Velmora）|" + started["endpoint"].get<std::string>());
  const json live = testing::expect_answer(*app_, "mcp_connections", json::object());
  ASSERT_EQ(live.size(), 1u) << live.dump();
  EXPECT_EQ(live[0]["serverId"], "vlm_local");
  EXPECT_FALSE(live[0]["tools"].empty());

  // Stopping undoes every effect checked above: the server row, the live connection, the endpoint
  // and the wish to start again.
  EXPECT_EQ(testing::expect_answer(*app_, "mcp_server_stop", json::object()), json(nullptr));
  EXPECT_EQ(local_row(), std::nullopt);
  EXPECT_EQ(testing::expect_answer(*app_, "mcp_connections", json::object()), json::array());
  const json stopped = testing::expect_answer(*app_, "mcp_server_status", json::object());
  EXPECT_EQ(stopped["running"], false);
  EXPECT_EQ(stopped["startupRequested"], false);
  EXPECT_EQ(stopped["endpoint"], json(nullptr));
}

// An exported call waits for the desktop: the page sees the approval request and answers it with
// respond_approval; the outside client cannot.
TEST_F(LocalMcpCommands, AnExportedCallIsApprovedOnlyInTheDesktop) {
  const int port = start_server();
  const std::string session = open_session(port);
  const auto game_dir = dir_.path() / "games" / "Example";
  std::filesystem::create_directories(game_dir);

  // The request blocks until the approval is answered, so it runs on its own thread and leaves
  // this one free to answer.
  auto rejected = std::async(std::launch::async, [&] {
    return rpc(port, session, "tools/call",
               json{{"name", "register_game"}, {"arguments", {{"directory", game_dir.string()}}}});
  });
  // The approval id is known only from this event, so it has to arrive before anything can be
  // answered.
  const json request = json::parse(app_->wait_for_events("agent://approval-request").at(0));
  EXPECT_EQ(request["payload"]["title"], "register_game");
  const std::string conversation = request["conversationId"];
  EXPECT_EQ(testing::expect_answer(*app_, "respond_approval",
                                   json{{"conversationId", conversation},
                                        {"approvalId", request["payload"]["approvalId"]},
                                        {"response", {{"approved", false}}}}),
            json(nullptr));
  // get() may be called only after the answer was given; before that it would wait for a call that
  // is waiting for this thread.
  const json refusal = rejected.get()["result"];
  EXPECT_EQ(refusal["isError"], true);
  EXPECT_EQ(refusal["structuredContent"]["result"], (json{{"error", "权限被拒绝: 用户拒绝了此操作"}}));
  EXPECT_TRUE(refusal["structuredContent"]["turnId"].get<std::string>().starts_with("mcp_turn_"));

  auto approved = std::async(std::launch::async, [&] {
    return rpc(port, session, "tools/call",
               json{{"name", "register_game"}, {"arguments", {{"directory", game_dir.string()}}}});
  });
  // Earlier events are kept, so the second request is awaited as a count of two and read at index
  // 1. It is answered under the first conversation's id, because both calls of a session share one
  // conversation.
  const json second = json::parse(app_->wait_for_events("agent://approval-request", 2).at(1));
  EXPECT_EQ(testing::expect_answer(*app_, "respond_approval",
                                   json{{"conversationId", conversation},
                                        {"approvalId", second["payload"]["approvalId"]},
                                        {"response", {{"approved", true}}}}),
            json(nullptr));
  const json registered = approved.get()["result"];
  ASSERT_EQ(registered["isError"], false) << registered.dump();
  // Locked only after the approved call has returned, since registering the game needs the
  // database as well.
  auto guard = app_->try_state<AppState>()->db.lock();
  EXPECT_EQ(guard->query_scalar<std::int64_t>("SELECT COUNT(*) FROM games").value(), 1);
  // The refused call counts too: each of the two leaves a finished turn behind, whatever the user
  // decided.
  EXPECT_EQ(guard
                ->query_scalar<std::int64_t>("SELECT COUNT(*) FROM agent_turns WHERE conversation_id=?1 AND "
                                             "id LIKE 'mcp_turn_%' AND status IN ('done','error')",
                                             {conversation})
                .value(),
            2);
}

}  // namespace
}  // namespace vlm::app
