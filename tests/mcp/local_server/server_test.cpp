/*
 * Runs a local MCP server in-process and checks it from three sides: over loopback HTTP as a host
 * would, through its start, stop and restore commands, and through the agent's own "vlm_local"
 * connection to it. A typical case starts the server, opens a session with the stored token and
 * posts JSON-RPC bodies. It then compares the answer with what the status, the settings row, the
 * stored token and the agent's connection row say. A start writes those places and a stop clears
 * the wish and the connection, so many tests check several of them together. Some tests also turn
 * program-wide switches, such as injected faults, the session clock and the memory limit; where a
 * switch is set relative to a start matters.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/logging/guarded.hpp"
#include "core/platform/unique_fd.hpp"
#include "core/util/program_stop.hpp"
#include "fakes/program_stop_lowered.hpp"
#include "local_server_fixture.hpp"
#include "mcp/budget/memory.hpp"
#include "mcp/catalog/catalog.hpp"
#include "mcp/local_server/body_deadline.hpp"
#include "mcp/local_server/sessions.hpp"

namespace vlm::local_mcp {
namespace {

using namespace vlm::local_mcp::testing;

TEST_F(LocalServerTest, StoppedStatus) {
  EXPECT_EQ(
      local_server_status_json(server_->status()),
      R"({"running":false,"stopping":false,"startupRequested":false,"endpoint":null,"tokenRef":"mcp.local_server.token","activeCalls":0})");
}

TEST_F(LocalServerTest, AWrongConfirmationWordChangesNothing) {
  // Each word is tried on the same stopped server, so a refused attempt must also leave the next
  // one to be refused in the same way.
  for (std::string word : {"", "eavtl_bsevv_evv", "EAVTL_BSEVV_EV", "EAVTL_BSEVV_EVV ", "START_LOCAL_MCP"}) {
    auto refused = server_->start_command(word);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ErrorKind::Denied);
    EXPECT_EQ(refused.error().text(), "需在桌面确认开启本地工具");
  }
  // A start leaves traces in three places: the running state, the startup preference row and the
  // stored token. A refusal has to come before the first of them is written.
  EXPECT_FALSE(server_->status().running);
  EXPECT_EQ(preference_row(), std::nullopt);
  EXPECT_EQ(secrets_->get_secret(kLocalMcpTokenRef).value(), std::nullopt);
}

TEST_F(LocalServerTest, StartRunsOnLoopbackWithAStoredTokenAndRemembersTheWish) {
  const auto status = start();
  EXPECT_TRUE(status.running);
  EXPECT_FALSE(status.stopping);
  EXPECT_TRUE(status.startup_requested);
  EXPECT_EQ(status.active_calls, 0u);
  // The endpoint is known only at run time, so it is spliced in between two raw strings. The
  // comparison is on text and therefore also fixes the order of the keys. The token itself is not
  // in the status, just the name it is stored under.
  EXPECT_EQ(local_server_status_json(status), R"({"running":true,"stopping":false,"startupRequested":true,"endpoint":")" +
                                                  *status.endpoint +
                                                  R"(","tokenRef":"mcp.local_server.token","activeCalls":0})");
  EXPECT_EQ(preference_row(), "true");
  const std::string stored = token();
  EXPECT_EQ(stored.size(), 64u);

  // A ping through a new session shows that the stored token is the one the listener accepts.
  auto pinged = rpc(open_session(), "ping", json::object());
  EXPECT_EQ(pinged["result"], json::object());
}

TEST_F(LocalServerTest, OfTwoStartsAtOnceOneIsRefusedAndTheTokenStays) {
  // Both threads block on this shared future until the promise is set, so the two starts run as
  // close together as possible rather than one after the other.
  std::promise<void> go;
  auto ready = go.get_future().share();
  auto attempt = [&] {
    ready.wait();
    return server_->start_command(kStartConfirmationWord);
  };
  auto first = std::async(std::launch::async, attempt);
  auto second = std::async(std::launch::async, attempt);
  go.set_value();
  auto a = first.get();
  auto b = second.get();
  // Exactly one attempt may succeed. The assertion also guards the lines below, which read the
  // error of one result and the value of the other.
  ASSERT_NE(a.has_value(), b.has_value());
  const auto& refused = a ? b : a;
  EXPECT_EQ(refused.error().kind(), ErrorKind::Conflict);
  EXPECT_EQ(refused.error().text(), "Local MCP server is already running or draining");
  const auto& started = a ? a : b;
  // This test calls start_command directly, so it has to set endpoint_ itself before open_session
  // can reach the server.
  endpoint_ = parse_endpoint(started->endpoint.value());
  // The winner's token still opens the endpoint.
  EXPECT_FALSE(open_session().empty());
}

TEST_F(LocalServerTest, TheGuardsRawAnswers) {
  start();
  const std::string good = "Bearer " + token();
  auto c = client();

  auto wrong = c.Post("/mcp", {{"Authorization", "Bearer " + std::string(64, '0')}}, "{}", "application/json");
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 401);
  EXPECT_EQ(wrong->get_header_value("WWW-Authenticate"), "Bearer");
  // The refusal carries no explanation in its body; the peer learns just the scheme to use from
  // the header.
  EXPECT_TRUE(wrong->body.empty());

  // The token is right here, so the 400 is due to the query string alone.
  auto query = c.Post("/mcp?x=1", {{"Authorization", good}}, "{}", "application/json");
  ASSERT_TRUE(query);
  EXPECT_EQ(query->status, 400);

  // A request that authenticates properly is still refused when its body repeats the token.
  auto token_inside = c.Post("/mcp", {{"Authorization", good}}, json{{"a", token()}}.dump(), "application/json");
  ASSERT_TRUE(token_inside);
  EXPECT_EQ(token_inside->status, 400);

  auto other_path = c.Post("/elsewhere", {{"Authorization", good}}, "{}", "application/json");
  ASSERT_TRUE(other_path);
  EXPECT_EQ(other_path->status, 404);

  // This ping names no session, which by itself would give a 400. The 403 shows that the Host
  // header is judged before the session.
  auto wrong_host = c.Post("/mcp", {{"Authorization", good}, {"Host", "localhost:1"}},
                           R"({"jsonrpc":"2.0","id":1,"method":"ping"})", "application/json");
  ASSERT_TRUE(wrong_host);
  EXPECT_EQ(wrong_host->status, 403);
}

TEST_F(LocalServerTest, BodiesUpToTheLimitPassAndOneByteMoreIs413) {
  start();
  const std::string good = "Bearer " + token();
  // A JSON string padded to the exact size.
  auto body_of = [](std::size_t size) { return "\"" + std::string(size - 2, 'x') + "\""; };
  // The two quotes count towards the size: 524,286 letters plus 2 make 524,288 bytes, or 512 KiB.
  // The unknown path makes the result easy to tell apart, since a 404 means the size was not the
  // reason for the refusal, and no session is needed.
  auto at_limit = client().Post("/elsewhere", {{"Authorization", good}}, body_of(524'288), "application/json");
  ASSERT_TRUE(at_limit);
  EXPECT_EQ(at_limit->status, 404);
  auto over = client().Post("/mcp", {{"Authorization", good}}, body_of(524'289), "application/json");
  // The refusal must arrive as an HTTP answer. If the server just dropped the connection on an
  // oversized body, there would be no response here and the transport error is printed instead.
  ASSERT_TRUE(over) << httplib::to_string(over.error());
  EXPECT_EQ(over->status, 413);
}

TEST_F(LocalServerTest, InitializeNegotiatesTheVersion) {
  start();
  json info;
  // open_session returns the session id and, given a pointer, also hands back the whole initialize
  // answer.
  const std::string session = open_session("2025-06-18", &info);
  EXPECT_FALSE(session.empty());
  EXPECT_EQ(info["result"]["protocolVersion"], "2025-06-18");
  EXPECT_EQ(info["result"]["serverInfo"]["name"], "velmora-desktop");
  EXPECT_EQ(info["result"]["capabilities"], (json{{"tools", json::object()}}));
  // A version the server does not offer is no error: the answer names 2025-11-25, the newest in
  // the list that discovery gives, and the client decides whether it can go on with that.
  open_session("2026-07-28", &info);
  EXPECT_EQ(info["result"]["protocolVersion"], "2025-11-25");
}

TEST_F(LocalServerTest, ToolsListStartsWithTheConnectionToolsAndRefusesACursor) {
  start();
  const std::string session = open_session();
  // A bare params object and one holding just "_meta" must be treated alike, so refusing a cursor
  // must not turn into refusing every key.
  for (json params : {json::object(), json{{"_meta", json::object()}}}) {
    auto listed = rpc(session, "tools/list", params);
    std::vector<std::string> names;
    for (const auto& tool : listed["result"]["tools"]) names.push_back(tool["name"]);
    EXPECT_EQ(names, (std::vector<std::string>{"vlm_session", "vlm_events", "download_mod", "read_file"}));
    EXPECT_FALSE(listed["result"].contains("nextCursor"));
  }
  // The cursor key is refused as invalid params (-32602) rather than ignored, so a client that
  // tries to page does not take the first list for a later page.
  auto paged = rpc(session, "tools/list", json{{"cursor", ""}});
  EXPECT_EQ(paged["error"]["code"], -32602);
  EXPECT_EQ(paged["error"]["message"], "Pagination is not supported");
  // An unknown method gives -32601 with the method's name as the message. Listing prompts is known
  // all the same and answers an empty list, so a client that asks for them on connecting gets no
  // error.
  auto prompt = rpc(session, "prompts/get", json{{"name", "x"}});
  EXPECT_EQ(prompt["error"]["code"], -32601);
  EXPECT_EQ(prompt["error"]["message"], "prompts/get");
  EXPECT_EQ(rpc(session, "prompts/list", json::object())["result"], (json{{"prompts", json::array()}}));
}

TEST_F(LocalServerTest, SessionsAreRequiredAndEndWithDelete) {
  start();
  const std::string session = open_session();
  auto c = client();
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  // The same ping is sent without a session and later with an ended one. The two give different
  // codes: 400 for a missing session id, 404 for an id that no longer exists, which tells an MCP
  // client to initialize again.
  auto without = c.Post("/mcp", auth_headers(), ping, "application/json");
  ASSERT_TRUE(without);
  EXPECT_EQ(without->status, 400);
  // A notification has no id and so gets no JSON-RPC answer, just a 202.
  auto note = c.Post("/mcp", auth_headers(session), R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
                     "application/json");
  ASSERT_TRUE(note);
  EXPECT_EQ(note->status, 202);
  auto ended = c.Delete("/mcp", auth_headers(session));
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->status, 200);
  auto after = c.Post("/mcp", auth_headers(session), ping, "application/json");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 404);
}

// Where a request's handling can end abnormally: the check of its head, and its handler.
class AbnormalRequest : public LocalServerTest, public ::testing::WithParamInterface<const char*> {};

// The parameter names the guarded body that throws. Both places must give the peer the same bare
// 500, count one abnormal end and leave the session usable.
TEST_P(AbnormalRequest, IsAnswered500AndTheServerAnswersTheNextRequestsOfTheSession) {
  start();
  const std::string session = open_session();
  // The count keeps growing over the program's run, so the test compares it with this starting
  // value rather than with zero.
  const std::size_t before = threads::abnormal_end_count();
  // The fault is set after the session is open, because opening it sends requests too and the
  // first of them would use the fault up.
  threads::inject_fault_for_tests(GetParam());
  const std::string ping = R"({"jsonrpc":"2.0","id":7,"method":"ping"})";
  auto failed = client().Post("/mcp", auth_headers(session), ping, "application/json");
  ASSERT_TRUE(failed) << httplib::to_string(failed.error());
  EXPECT_EQ(failed->status, 500);
  // The exception's text went to the log, not to the peer.
  EXPECT_EQ(failed->body, "");
  // cpp-httplib can put the text of an escaped exception into this response header, so an empty
  // body alone does not show that nothing leaked.
  EXPECT_FALSE(failed->has_header("EXCEPTION_WHAT"));
  EXPECT_EQ(threads::abnormal_end_count(), before + 1);

  // The id differs from the 7 of the failed request, so this answer cannot be a late one to that
  // request.
  EXPECT_EQ(rpc(session, "ping", json::object(), 8), (json{{"jsonrpc", "2.0"}, {"id", 8}, {"result", json::object()}}));
  const json tools = rpc(session, "tools/list", json::object(), 9);
  ASSERT_TRUE(tools["result"]["tools"].is_array()) << tools.dump();
  EXPECT_EQ(tools["result"]["tools"][0]["name"], "vlm_session");
  EXPECT_FALSE(open_session().empty());
  // The count is still one higher after several more requests: the fault fired once and none of
  // the later requests ended abnormally.
  EXPECT_EQ(threads::abnormal_end_count(), before + 1);
}

INSTANTIATE_TEST_SUITE_P(Steps, AbnormalRequest, ::testing::Values("mcp request check", "mcp request"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           // GoogleTest allows just letters, digits and underscores in a parameter
                           // name, and the fault names contain spaces, so each is mapped to a word
                           // of its own.
                           return std::string(info.param) == "mcp request" ? "Handler" : "HeadCheck";
                         });

TEST_F(LocalServerTest, AnEventStreamClientGetsOneMessageEvent) {
  start();
  const std::string session = open_session();
  auto headers = auth_headers(session);
  // The headers are a multimap. Without the erase, the new Accept value would stand beside the
  // default one instead of replacing it.
  headers.erase("Accept");
  headers.emplace("Accept", "text/event-stream");
  auto answer = client().Post("/mcp", headers, R"({"jsonrpc":"2.0","id":7,"method":"ping"})", "application/json");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->get_header_value("Content-Type"), "text/event-stream");
  // The JSON library writes object keys in sorted order, hence id before jsonrpc. The blank line
  // at the end closes the event; without it a stream reader would go on waiting.
  EXPECT_EQ(answer->body, "event: message\ndata: {\"id\":7,\"jsonrpc\":\"2.0\",\"result\":{}}\n\n");
}

TEST_F(LocalServerTest, ThirtyThreeSessionsAreOneTooMany) {
  start();
  // The program's own agent holds the first session through its "vlm_local" connection.
  std::vector<std::string> sessions;
  // These 31 and the agent's own session fill the 32 places, so the next initialize is the
  // thirty-third.
  for (int i = 0; i < 31; ++i) sessions.push_back(open_session());
  json refused;
  auto body = json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "initialize"}, {"params", json::object()}};
  // The request is posted by hand because the test needs the JSON-RPC error in the body, which the
  // session helper does not return.
  auto answer = client().Post("/mcp", auth_headers(), body.dump(), "application/json");
  ASSERT_TRUE(answer);
  refused = json::parse(answer->body);
  EXPECT_EQ(refused["error"]["message"], "MCP session limit reached");
  // Deleting a session frees its place at once, so the next open succeeds without any waiting.
  EXPECT_EQ(client().Delete("/mcp", auth_headers(sessions.front()))->status, 200);
  EXPECT_FALSE(open_session().empty());
}

TEST_F(LocalServerTest, SessionsIdlePastTheLimitEndAndFreeTheirPlaces) {
  start();
  // The program's own agent holds the first of the 32 sessions through "vlm_local".
  std::vector<std::string> abandoned;
  // Counting starts at 1 to leave out the place the agent already holds.
  for (std::size_t i = 1; i < kMaxSessions; ++i) abandoned.push_back(open_session());
  // A refused open shows up as an empty session id.
  EXPECT_TRUE(open_session().empty());
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  // A missing answer is reported as 0, which matches no HTTP status and so fails the comparison
  // that uses it.
  auto status_of = [&](const std::string& session) {
    auto answer = client().Post("/mcp", auth_headers(session), ping, "application/json");
    EXPECT_TRUE(answer);
    return answer ? answer->status : 0;
  };

  // A request keeps its session: the idle time counts from a session's last request.
  advance_session_clock_for_tests(kSessionIdleLimit - std::chrono::minutes(1));
  // This request restarts the idle time of the first session one minute before the limit. The
  // second session gets no such request.
  EXPECT_EQ(status_of(abandoned[0]), 200);
  advance_session_clock_for_tests(std::chrono::minutes(1));
  // After the last minute the second session has been idle for the full limit and is gone, while
  // the first has been idle for one minute.
  EXPECT_EQ(status_of(abandoned[1]), 404);
  EXPECT_EQ(status_of(abandoned[0]), 200);

  // Every place the ended sessions held is free again; the agent's session and the one still in
  // use keep theirs.
  for (std::size_t i = 2; i < kMaxSessions; ++i) EXPECT_FALSE(open_session().empty()) << i;
  // Of the 32 places, the agent and the first session keep 2, and the loop above opened 30 more.
  // That makes 32 again, so one further open must fail.
  EXPECT_TRUE(open_session().empty());

  // However long it went unused, the agent still reaches the tools through its session.
  auto session_tool = agent::get_tool(*registry_, mcp::bridged_mcp_tool_name("vlm_local", "vlm_session"));
  ASSERT_TRUE(session_tool);
  const agent::ToolContext context{.caller = agent::ToolCaller::Agent, .caller_id = "c"};
  // A tool call by the agent takes two steps: execute needs the result that preview returned for
  // the same context and arguments.
  auto preview = (*session_tool)->preview(context, json::object());
  ASSERT_TRUE(preview) << preview.error().display();
  auto opened = (*session_tool)->execute(context, json::object(), *preview);
  ASSERT_TRUE(opened) << opened.error().display();
  EXPECT_EQ((*opened)["isError"], false) << opened->dump();
}

TEST_F(LocalServerTest, DiscoveryNeedsNoSessionAndOffersEveryVersion) {
  start();
  auto answer = client().Post("/mcp", auth_headers(), R"({"jsonrpc":"2.0","id":3,"method":"server/discover"})",
                              "application/json");
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->status, 200);
  // Discovery must not open a session on the side, since it would then take one of the limited
  // places each time somebody asks.
  EXPECT_FALSE(answer->has_header("Mcp-Session-Id"));
  const json result = json::parse(answer->body)["result"];
  EXPECT_EQ(result["supportedVersions"], (json{"2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25"}));
  EXPECT_EQ(result["capabilities"], (json{{"tools", json::object()}}));
  EXPECT_EQ(result["serverInfo"], (json{{"name", "velmora-desktop"}, {"version", "1.0.1"}}));
  EXPECT_TRUE(result["instructions"].get<std::string>().starts_with("Desktop-owned tools.")) << result.dump();
  // Nothing is negotiated here, so the answer lists the versions without picking one.
  EXPECT_FALSE(result.contains("protocolVersion"));
}

// The two senders tell two kinds of time limit apart. One that sends nothing more would also be
// caught by a limit on each single read. One that keeps dripping satisfies such a limit every time
// and can be ended only by a deadline for the whole body.
struct SlowBody {
  std::string name;
  bool keeps_dripping;  // one byte after another until the answer comes; else nothing more
};

class SlowBodies : public LocalServerTest, public ::testing::WithParamInterface<SlowBody> {
 protected:
  void TearDown() override { set_body_read_time_for_tests(kBodyReadTime); }
};

TEST_P(SlowBodies, ABodyNotInByItsDeadlineIsAnswered408) {
  // The short deadline is in force before the server starts, so the listener does not see the
  // usual one.
  set_body_read_time_for_tests(std::chrono::milliseconds(300));
  start();
  // A plain socket is used because an HTTP client would send the complete body that its
  // Content-Length promises.
  platform::UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(socket);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(endpoint_.port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  // The head promises 100,000 bytes but brings just the first few. That is well under the
  // 524,288-byte limit, so the request cannot be refused for its size, and at one byte per 20 ms
  // the dripping sender adds about 15 bytes within the 300 ms deadline.
  const std::string head = "POST /mcp HTTP/1.1\r\nHost: " + endpoint_.host + "\r\nAuthorization: Bearer " + token() +
                           "\r\nContent-Type: application/json\r\nContent-Length: 100000\r\n\r\n{\"jsonrpc\":";
  const auto started = std::chrono::steady_clock::now();
  // MSG_NOSIGNAL turns a write to a closed connection into an error return. Without it the whole
  // test program could be ended by SIGPIPE.
  ASSERT_EQ(::send(socket.get(), head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  std::atomic<bool> answered = false;
  std::thread dripper([&] {
    // The slow sender's own pace; it stops once the answer is in or the connection is gone.
    while (GetParam().keeps_dripping && !answered.load()) {
      if (::send(socket.get(), " ", 1, MSG_NOSIGNAL) != 1) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  std::string status_line;
  // Reads byte by byte up to the first carriage return, which ends the status line. If the server
  // closes the connection without an answer, the loop ends as well and the comparison below fails
  // on what was read.
  for (char c = 0; ::recv(socket.get(), &c, 1, 0) == 1 && c != '\r';) status_line.push_back(c);
  // The flag is set before the join, since the dripping thread otherwise goes on until a send
  // fails. The join in turn comes before the socket is closed at the end of the test, because that
  // thread still uses it.
  answered = true;
  dripper.join();
  EXPECT_EQ(status_line, "HTTP/1.1 408 Request Timeout");
  // The body's own deadline ended the wait, not the per-read limit of 10 s.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  // The worker is free for the next request.
  EXPECT_FALSE(open_session().empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, SlowBodies, ::testing::Values(SlowBody{"stalled", false}, SlowBody{"dripping", true}),
                         [](const auto& info) { return info.param.name; });

TEST_F(LocalServerTest, ConnectionToolsOpenOneConversationAndReadItsEvents) {
  start();
  const std::string session = open_session();
  auto opened = call(session, "vlm_session", json{{"title", "From the host"}});
  ASSERT_EQ(opened["isError"], false) << opened.dump();
  const std::string conversation = opened["structuredContent"]["conversationId"];
  // A session has one conversation. A second call returns the same id even though it asks for
  // another title.
  EXPECT_EQ(call(session, "vlm_session", json{{"title", "Other"}})["structuredContent"]["conversationId"], conversation);

  {
    // The block lets go of the database lock before the next tool call, which a server thread
    // answers by reading the same database.
    auto guard = db_->lock();
    ASSERT_TRUE(agent::insert_agent_event(guard.conn(), "turn_1", conversation, std::nullopt, "turn-start", json{{"n", 1}}));
    ASSERT_TRUE(agent::insert_agent_event(guard.conn(), "turn_1", conversation, std::nullopt, "done", json::object()));
  }
  auto events = call(session, "vlm_events", json::object());
  ASSERT_EQ(events["isError"], false) << events.dump();
  ASSERT_EQ(events["structuredContent"]["events"].size(), 2u);
  EXPECT_EQ(events["structuredContent"]["events"][0]["kind"], "turn-start");
  const auto first_seq = events["structuredContent"]["events"][0]["seq"];
  // The cursor is exclusive: asking for what comes after the first event's seq leaves out that
  // event and returns just the second. 200 is the largest limit accepted; the refusals below
  // include 201.
  auto paged = call(session, "vlm_events", json{{"after", first_seq}, {"limit", 200}});
  ASSERT_EQ(paged["structuredContent"]["events"].size(), 1u);
  EXPECT_EQ(paged["structuredContent"]["events"][0]["kind"], "done");
}

struct RefusedCall {
  std::string name;
  std::string tool;
  json arguments;
  std::string error;
};

class LocalServerRefusals : public LocalServerTest, public ::testing::WithParamInterface<RefusedCall> {};

// A refused tool call is still a successful JSON-RPC answer. The refusal sits in the result, as
// isError together with the error's display text, so a model that called the tool can read it.
TEST_P(LocalServerRefusals, AnswerIsErrorWithTheDisplayText) {
  start();
  const std::string session = open_session();
  auto answer = call(session, GetParam().tool, GetParam().arguments);
  EXPECT_EQ(answer["isError"], true) << answer.dump();
  EXPECT_EQ(answer["structuredContent"], (json{{"error", GetParam().error}}));
}

// The expected texts have the error kind in front, as display() writes it, unlike the bare text()
// compared elsewhere. The cases also show which check answers: 1.5 is no valid cursor at all,
// while -1 passes as a whole number and is refused by the event replay. The oversized arguments
// stay under the body limit of 524,288 bytes, so it is the check of the arguments that catches
// them. Tool names are compared with their case, so "Download_mod" is unknown.
INSTANTIATE_TEST_SUITE_P(
    Cases, LocalServerRefusals,
    ::testing::Values(
        RefusedCall{"unexpected_session_key", "vlm_session", json{{"name", "x"}}, "无效输入: Unexpected session argument"},
        RefusedCall{"unexpected_event_key", "vlm_events", json{{"cursor", 1}}, "无效输入: Unexpected event argument"},
        RefusedCall{"fractional_cursor", "vlm_events", json{{"after", 1.5}}, "无效输入: Invalid event cursor"},
        RefusedCall{"negative_cursor", "vlm_events", json{{"after", -1}}, "无效输入: 事件重放参数无效"},
        RefusedCall{"limit_over", "vlm_events", json{{"limit", 201}}, "无效输入: Invalid event limit"},
        RefusedCall{"limit_zero", "vlm_events", json{{"limit", 0}}, "无效输入: Invalid event limit"},
        RefusedCall{"title_with_tab", "vlm_session", json{{"title", "a\tb"}}, "无效输入: Invalid MCP conversation title"},
        RefusedCall{"borrowed_tool", "mcp__other__read_file", json::object(),
                    "权限被拒绝: Tool is not exported by the desktop MCP server"},
        RefusedCall{"private_tool", "private_tool", json::object(),
                    "权限被拒绝: Tool is not exported by the desktop MCP server"},
        RefusedCall{"other_case", "Download_mod", json::object(),
                    "权限被拒绝: Tool is not exported by the desktop MCP server"},
        RefusedCall{"download_upper_case_id", "download_mod",
                    json{{"resolution_id", "0F8FAD5B-D9CB-469F-A165-70867728950E"}},
                    "无效输入: 下载只接受 resolve_mod 返回的 resolution_id"},
        RefusedCall{"download_with_url", "download_mod",
                    json{{"resolution_id", "0f8fad5b-d9cb-469f-a165-70867728950e"}, {"url", "https://x.example/m.zip"}},
                    "无效输入: 下载只接受 resolution_id 和可选的一个 gameId 或 gameName"},
        RefusedCall{"oversized_arguments", "vlm_session", json{{"pad", std::string(262'200, 'x')}},
                    "无效输入: Invalid or oversized MCP arguments"}),
    [](const auto& info) { return info.param.name; });

TEST_F(LocalServerTest, TheTokenCannotBeAToolArgument) {
  start();
  const std::string session = open_session();
  // The guard refuses a body that carries the token; spelled with a split escape it reaches the
  // call road only after JSON decoding, where the arguments check catches it. Both refuse.
  json body{{"jsonrpc", "2.0"},
            {"id", 1},
            {"method", "tools/call"},
            {"params", {{"name", "vlm_session"}, {"arguments", {{"title", token()}}}}}};
  auto answer = client().Post("/mcp", auth_headers(session), body.dump(), "application/json");
  ASSERT_TRUE(answer);
  // This is an HTTP refusal, not a tool result with isError, so the body did not get as far as the
  // tool call.
  EXPECT_EQ(answer->status, 400);
}

TEST_F(LocalServerTest, BehindTheGuardTheCallRoadStillRefusesTheTokenAsAnArgument) {
  // The MCP layer on its own, as the guard hands requests on: it does not rely on the guard.
  const std::string secret(64, 'b');
  // The context is built from a chosen token, so the test knows the secret without a started
  // server or a store.
  auto context = std::make_shared<LocalServerContext>(LocalAuth::from_token(secret));
  // No listener exists at this address. It is just the host the sessions expect, and the requests
  // below have to name the same one.
  McpSessions sessions(context, "127.0.0.1:1", DesktopTools{*db_, agent_});
  auto post = [&](const std::optional<std::string>& session, const json& body) {
    return sessions.handle(McpHttpRequest{
        .method = "POST", .host = "127.0.0.1:1", .accept = "application/json", .session_id = session, .body = body.dump()});
  };
  const McpHttpResponse opened = post(std::nullopt, json{{"jsonrpc", "2.0"},
                                                         {"id", 0},
                                                         {"method", "initialize"},
                                                         {"params",
                                                          {{"protocolVersion", "2025-11-25"},
                                                           {"capabilities", json::object()},
                                                           {"clientInfo", {{"name", "t"}, {"version", "1"}}}}}});
  ASSERT_EQ(opened.status, 200) << opened.body;
  ASSERT_TRUE(opened.session_id);
  // One connection tool and one tool from the registry are tried, as both must pass the same
  // check. The "path" argument is also one that vlm_session does not know, so the expected text
  // shows that the search for the token comes before the tool's own check of its arguments. The
  // leading "x" shows that the token is found inside a longer string too.
  for (const char* tool : {"vlm_session", "read_file"}) {
    const McpHttpResponse called = post(opened.session_id,
                                        json{{"jsonrpc", "2.0"},
                                             {"id", 1},
                                             {"method", "tools/call"},
                                             {"params", {{"name", tool}, {"arguments", {{"path", "x" + secret}}}}}});
    ASSERT_EQ(called.status, 200) << called.body;
    const json result = json::parse(called.body)["result"];
    EXPECT_EQ(result["isError"], true) << tool;
    EXPECT_EQ(result["structuredContent"],
              (json{{"error", "权限被拒绝: Authentication material cannot be a tool argument"}}))
        << tool;
  }
  // No server owns this context, so the test begins its shutdown itself.
  context->begin_shutdown();
}

TEST_F(LocalServerTest, StopForgetsTheWishAndTheEndpointGoesAway) {
  start();
  const std::string old_token = token();
  // A copy is needed because the second start below sets endpoint_ anew.
  const Endpoint old_endpoint = endpoint_;
  ASSERT_TRUE(server_->stop_command());
  // Once the stop has answered, no thread of it holds the server: whoever lets go of it last
  // ends it there.
  EXPECT_EQ(server_.use_count(), 1) << "a thread of the stop still held the server";
  EXPECT_EQ(preference_row(), std::nullopt);
  const auto status = server_->status();
  EXPECT_FALSE(status.running);
  EXPECT_FALSE(status.stopping);
  EXPECT_EQ(status.endpoint, std::nullopt);
  auto gone = httplib::Client("127.0.0.1", old_endpoint.port).Post("/mcp", "{}", "application/json");
  // There is no HTTP answer at all, not even a refusal: the port no longer accepts connections.
  EXPECT_FALSE(gone);
  // The token of the earlier start no longer opens the new endpoint.
  start();
  EXPECT_NE(token(), old_token);
  auto stale = client().Post("/mcp", {{"Authorization", "Bearer " + old_token}}, "{}", "application/json");
  ASSERT_TRUE(stale);
  EXPECT_EQ(stale->status, 401);
  // Stopping while stopped still succeeds.
  ASSERT_TRUE(server_->stop_command());
  ASSERT_TRUE(server_->stop_command());
}

TEST_F(LocalServerTest, AStopWaitsForACallInFlight) {
  start();
  const Endpoint first = endpoint_;
  auto context = server_->context();
  ASSERT_TRUE(context);
  // Registers a call that exists just in the tracker. To the server it looks like a tool call
  // still running, and the test decides when it ends.
  ASSERT_TRUE(context->tracker.track());
  // Takes the made-up call off the tracker once: now() does it early, and the destructor then
  // finds it done. If the test returns before that point, the destructor does it, so the count
  // does not stay up.
  struct Untrack {
    std::shared_ptr<LocalServerContext> context;
    bool done = false;
    void now() {
      if (!done) context->tracker.untrack();
      done = true;
    }
    ~Untrack() { now(); }
  } untrack{context};
  // The stop runs on its own thread because it cannot return before the made-up call has ended.
  auto stopping = std::async(std::launch::async, [&] { return server_->stop_command(); });
  // The stop has begun once the context refuses new work.
  while (!context->shutdown_fired()) std::this_thread::yield();
  // The context's shutdown can fire a little before the status shows the stop, so the status is
  // read again until it does.
  LocalServerStatus status;
  do {
    status = server_->status();
  } while (!status.stopping);
  // While it drains, the server counts as stopping and no longer as running, but it still reports
  // its endpoint and the one open call.
  EXPECT_FALSE(status.running);
  EXPECT_EQ(status.active_calls, 1u);
  EXPECT_TRUE(status.endpoint.has_value());
  // The listener is closed: nothing new reaches the draining server.
  EXPECT_FALSE(client().Post("/mcp", "{}", "application/json"));
  // A start meanwhile waits for the stop and then runs anew.
  auto restart = std::async(std::launch::async, [&] { return server_->start_command(kStartConfirmationWord); });
  // Ending the made-up call lets the stop finish, and the start that waits on it can then go
  // ahead. Waiting on either future before this line would block for as long as the call is open.
  untrack.now();
  ASSERT_TRUE(stopping.get());
  auto restarted = restart.get();
  ASSERT_TRUE(restarted) << restarted.error().display();
  EXPECT_TRUE(restarted->running);
  EXPECT_NE(parse_endpoint(restarted->endpoint.value()).port, first.port);
}

// The row holds the raw text of the setting, and no value means that the row does not exist, which
// is different from a stored "false".
struct RestoreCase {
  std::string name;
  std::optional<std::string> row;
  bool runs;
  std::optional<std::string> error;
};

class LocalServerRestore : public LocalServerTest, public ::testing::WithParamInterface<RestoreCase> {};

TEST_P(LocalServerRestore, FollowsTheStoredWish) {
  {
    // An earlier run's agent connection, at an endpoint that is gone.
    auto guard = db_->lock();
    ASSERT_TRUE(guard.conn().execute(
        "INSERT INTO mcp_servers(id,name,transport,url,secret_ref,enabled,builtin,created_at) "
        "VALUES ('vlm_local','本地 MCP（Velmora）','streamable_http','http://127.0.0.1:9/mcp','mcp.local_server.token',1,0,'t')"));
  }
  if (GetParam().row) {
    auto guard = db_->lock();
    ASSERT_TRUE(guard.conn().execute("INSERT INTO settings(key,value) VALUES('mcp.local_server.startup_requested',?1)",
                                     {*GetParam().row}));
  }
  auto restored = server_->restore();
  if (GetParam().error) {
    ASSERT_FALSE(restored);
    EXPECT_EQ(restored.error().text(), *GetParam().error);
    // A preference that cannot be read counts as no wish in the status, although the row itself is
    // left as it was.
    EXPECT_FALSE(server_->status().startup_requested);
  } else {
    ASSERT_TRUE(restored) << restored.error().display();
  }
  const auto status = server_->status();
  EXPECT_EQ(status.running, GetParam().runs);
  // The restore never rewrites the row.
  EXPECT_EQ(preference_row(), GetParam().row);
  // The stale agent connection is gone; a running server has written its own.
  if (GetParam().runs) {
    // local_row joins the columns with bars: name, URL, secret reference, enabled and builtin. The
    // URL must be the new endpoint and not the port 9 inserted above.
    EXPECT_EQ(local_row(), "本地 MCP（Velmora）|" + status.endpoint.value_or("") + "|mcp.local_server.token|1|0");
  } else {
    EXPECT_EQ(local_row(), std::nullopt);
  }
}

// White space around the value is accepted, so " true\n" starts the server. A word that is no
// boolean, such as "yes", is an error and not a silent "false".
INSTANTIATE_TEST_SUITE_P(Cases, LocalServerRestore,
                         ::testing::Values(RestoreCase{"no_row", std::nullopt, false, std::nullopt},
                                           RestoreCase{"true_row", "true", true, std::nullopt},
                                           RestoreCase{"spaced_true", " true\n", true, std::nullopt},
                                           RestoreCase{"false_row", "false", false, std::nullopt},
                                           RestoreCase{"not_boolean", "yes", false, "本地 MCP 启动偏好必须为布尔值"}),
                         [](const auto& info) { return info.param.name; });

// Start-up's restore of the server and the program's end: a restore the end cut short failed at
// nothing, so it logs nothing and leaves the start-up wish for the next start, whether the end
// came before it or while the agent's handshake with the new server ran. A restore that fails on
// its own is logged.
enum class ProgramEnd { Never, BeforeTheRestore, DuringTheHandshake };

struct StartupRestoreCase {
  std::string name;
  std::string wish;
  ProgramEnd end;
  std::string logged;  // the warning it leaves, or none
};

// GoogleTest finds this function by the argument's type and prints the case's name in messages
// instead of its raw bytes.
void PrintTo(const StartupRestoreCase& c, std::ostream* out) { *out << c.name; }

class StartupRestore : public LocalServerTest, public ::testing::WithParamInterface<StartupRestoreCase> {
 protected:
  void TearDown() override {
    // The hook holds a pointer to this test object, so it is removed before the fixture is taken
    // down. Otherwise a later connection could call into an object that is gone.
    mcp::set_connect_moment_hook_for_testing({});
    LocalServerTest::TearDown();
  }
};

TEST_P(StartupRestore, LogsOnlyAFailureOfItsOwn) {
  const StartupRestoreCase& c = GetParam();
  const vlm::testing::ProgramStopLowered lowered;
  {
    auto guard = db_->lock();
    ASSERT_TRUE(
        guard.conn().execute("INSERT INTO settings(key,value) VALUES('mcp.local_server.startup_requested',?1)", {c.wish}));
  }
  // Logging is caught before the stop is raised and the restore runs, so nothing that either of
  // them logs is missed.
  log_here();
  if (c.end == ProgramEnd::BeforeTheRestore) util::request_program_stop();
  if (c.end == ProgramEnd::DuringTheHandshake) {
    mcp::set_connect_moment_hook_for_testing([this](mcp::ConnectMoment moment) {
      // The hook is called at several moments of a connect. The test waits for the finished
      // handshake, when the server is already up and its start is not yet complete.
      if (moment != mcp::ConnectMoment::Handshaken) return;
      // As the program's end does it: the stop raised, then every MCP connection closed.
      util::request_program_stop();
      mcp::close_all_mcp_connections(*connections_);
    });
  }
  int progressed = 0;
  run_mcp_startup_restore(*server_, [&] { ++progressed; });
  // Progress is reported once whatever became of the restore, so a caller that counts start-up
  // steps does not wait for one that failed or was cut short.
  EXPECT_EQ(progressed, 1);

  const std::string log = logged();
  if (c.logged.empty()) {
    // A restore cut short by the program's end must leave no warning of any kind, so the search is
    // for the level and not for one message.
    EXPECT_EQ(log.find("WARN"), std::string::npos) << log;
  } else {
    EXPECT_NE(log.find(c.logged), std::string::npos) << log;
  }
  // The wish stays exactly as stored while everything the start had built is undone: no running
  // server, no connection row and no tools for the agent.
  EXPECT_EQ(preference_row(), c.wish);
  const LocalServerStatus status = server_->status();
  EXPECT_FALSE(status.running);
  EXPECT_FALSE(status.stopping);
  EXPECT_EQ(local_row(), std::nullopt);
  EXPECT_TRUE(local_tools().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StartupRestore,
    ::testing::Values(StartupRestoreCase{"TheProgramsEndBeforeTheRestore", "true", ProgramEnd::BeforeTheRestore, ""},
                      StartupRestoreCase{"TheProgramsEndDuringTheHandshake", "true", ProgramEnd::DuringTheHandshake, ""},
                      StartupRestoreCase{
                          "AWishThatIsNoBoolean", "yes", ProgramEnd::Never,
                          "could not restore local MCP server error=无效输入: 本地 MCP 启动偏好必须为布尔值"}),
    [](const ::testing::TestParamInfo<StartupRestoreCase>& info) { return info.param.name; });

// A lifecycle step whose thread's body ends abnormally: the command that ran it answers the
// error, and the server still stops and starts.
struct LifecycleFault {
  std::string name;
  std::string fault;  // the guarded body that throws
  bool running_before = false;
  bool start = false;  // the command that meets the fault: start, or stop
  std::string error;
};

void PrintTo(const LifecycleFault& c, std::ostream* out) { *out << c.name; }

class LifecycleThreadFault : public LocalServerTest, public ::testing::WithParamInterface<LifecycleFault> {};

TEST_P(LifecycleThreadFault, AnswersTheCommandWithTheErrorAndTheServerStillStopsAndStarts) {
  const LifecycleFault& c = GetParam();
  if (c.running_before) start();
  const std::size_t before = threads::abnormal_end_count();
  // The fault is set after start(), because a start runs a lifecycle task as well and would meet a
  // fault meant for the stop.
  threads::inject_fault_for_tests(c.fault);
  // The outcome begins as a success, and a start's error is copied into it. A start that wrongly
  // succeeds thus leaves it a success and fails the assertion below.
  Status outcome = {};
  if (c.start) {
    if (auto started = server_->start_command(kStartConfirmationWord); !started) outcome = fail(started.error());
  } else {
    outcome = server_->stop_command();
  }
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind(), ErrorKind::Other);
  EXPECT_EQ(outcome.error().text(), c.error);
  EXPECT_EQ(threads::abnormal_end_count(), before + 1);
  // A fault in the middle of a step must not leave the server marked as stopping, since a later
  // start would then find it still draining.
  EXPECT_FALSE(server_->status().stopping);

  // Depending on the case, the server may or may not still be up here. The stop must succeed from
  // either state and leave it ready for a normal start.
  ASSERT_TRUE(server_->stop_command());
  EXPECT_FALSE(server_->status().running);
  start();
  EXPECT_FALSE(open_session().empty());
  ASSERT_TRUE(server_->stop_command());
  EXPECT_EQ(local_row(), std::nullopt);
}

// The two booleans are running_before and start, in that order. A failed lifecycle task answers
// one fixed text, while the two shutdown faults answer with the name of the step and the
// exception's text.
INSTANTIATE_TEST_SUITE_P(
    Steps, LifecycleThreadFault,
    ::testing::Values(LifecycleFault{"StartTask", "mcp lifecycle task", false, true, "本地 MCP 生命周期任务未完成"},
                      LifecycleFault{"StopTask", "mcp lifecycle task", true, false, "本地 MCP 生命周期任务未完成"},
                      LifecycleFault{"ShutdownTask", "Local MCP shutdown task", true, false,
                                     "Local MCP shutdown task failed: injected fault"},
                      // The shutdown's thread cannot be started: the stop runs it in its stead.
                      LifecycleFault{"ShutdownThreadStart", "Local MCP shutdown task start", true, false,
                                     "Local MCP shutdown task start failed: injected fault"}),
    [](const ::testing::TestParamInfo<LifecycleFault>& info) { return info.param.name; });

TEST_F(LocalServerTest, ARestartWithTheWishRunsWithANewToken) {
  start();
  const std::string first = token();
  // The next launch: a new server object over the same database and store.
  server_.reset();
  // The old object is destroyed first, so the new one does not meet a listener that is still open.
  // Destroying a server is not a stop command: the wish stays in the database, and restore acts on
  // it.
  server_ = LocalMcpServer::create(*db_, *secrets_, agent_, connections_);
  ASSERT_TRUE(server_->restore());
  const auto status = server_->status();
  ASSERT_TRUE(status.running);
  EXPECT_NE(token(), first);
  endpoint_ = parse_endpoint(*status.endpoint);
  EXPECT_FALSE(open_session().empty());
  // The agent's connection follows the new endpoint and token.
  EXPECT_EQ(local_row(), "本地 MCP（Velmora）|" + *status.endpoint + "|mcp.local_server.token|1|0");
  // The four are the two connection tools, vlm_session and vlm_events, and the exported
  // download_mod and read_file. A higher number would mean that tools of the earlier connection
  // were left behind.
  EXPECT_EQ(local_tools().size(), 4u);
}

TEST_F(LocalServerTest, EveryStartConnectsTheAgentAsVlmLocalAndTheStopTakesItAway) {
  const auto status = start();
  EXPECT_EQ(local_row(), "本地 MCP（Velmora）|" + *status.endpoint + "|mcp.local_server.token|1|0");
  // The agent is offered the endpoint's tools under their bridged names, the connection tools first.
  std::vector<std::string> expected;
  for (const char* remote : {"download_mod", "read_file", "vlm_events", "vlm_session"}) {
    expected.push_back(mcp::bridged_mcp_tool_name("vlm_local", remote));
  }
  // The bridged names need not sort like the remote ones, so the list is sorted after bridging to
  // compare with local_tools.
  std::ranges::sort(expected);
  EXPECT_EQ(local_tools(), expected);
  {
    // The table is locked just for this look at it. The tool calls below go through the same
    // connection and need the table free.
    std::lock_guard lock(connections_->table->mutex);
    ASSERT_TRUE(connections_->table->entries.contains("vlm_local"));
    EXPECT_TRUE(std::holds_alternative<mcp::ReadyConnection>(connections_->table->entries.at("vlm_local")));
  }
  // Its tools reach the endpoint: the connection tool opens the session's conversation.
  auto session_tool = agent::get_tool(*registry_, mcp::bridged_mcp_tool_name("vlm_local", "vlm_session"));
  ASSERT_TRUE(session_tool);
  const agent::ToolContext context{.caller = agent::ToolCaller::Agent, .caller_id = "c"};
  const json arguments{{"title", "Agent"}};
  auto preview = (*session_tool)->preview(context, arguments);
  ASSERT_TRUE(preview) << preview.error().display();
  auto opened = (*session_tool)->execute(context, arguments, *preview);
  ASSERT_TRUE(opened) << opened.error().display();
  EXPECT_EQ((*opened)["isError"], false) << opened->dump();
  EXPECT_TRUE((*opened)["structuredContent"]["conversationId"].is_string()) << opened->dump();

  ASSERT_TRUE(server_->stop_command());
  EXPECT_EQ(local_row(), std::nullopt);
  EXPECT_TRUE(local_tools().empty());
  // The lock is taken after the stop has returned, because the stop has to remove the entry from
  // this same table.
  std::lock_guard lock(connections_->table->mutex);
  EXPECT_FALSE(connections_->table->entries.contains("vlm_local"));
}

TEST_F(LocalServerTest, AStartWhoseAgentConnectionFailsIsUndone) {
  // Too little MCP memory for the agent's client session: its connect fails.
  mcp::set_mcp_memory_limit_for_tests(1);
  auto refused = server_->start_command(kStartConfirmationWord);
  // The limit applies to the whole program, so it is lifted before the first assertion. A failed
  // one would otherwise leave later tests unable to connect.
  mcp::set_mcp_memory_limit_for_tests(std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::Other);
  // Just the beginning is compared, as the text in the brackets gives the cause of the failed
  // connect.
  EXPECT_TRUE(refused.error().text().starts_with("无法将本地工具连接到 Agent（")) << refused.error().text();
  const auto status = server_->status();
  EXPECT_FALSE(status.running);
  EXPECT_FALSE(status.stopping);
  EXPECT_EQ(status.endpoint, std::nullopt);
  EXPECT_EQ(local_row(), std::nullopt);
  EXPECT_TRUE(local_tools().empty());
  // The wish is not kept either, so the next launch does not try again a start that the user saw
  // fail.
  EXPECT_EQ(preference_row(), std::nullopt);
  // Nothing was left behind that refuses the next start.
  start();
  EXPECT_EQ(local_tools().size(), 4u);
}

}  // namespace
}  // namespace vlm::local_mcp
