// The official SDK's client (tests/interop) against our local MCP server: over streamable HTTP
// with the bearer token, and through the built program's --mcp-stdio bridge. curl shows the
// guard's raw refusals as any HTTP client sees them.
#include <cctype>
#include <fstream>
#include <ostream>

#include "../client/interop_peer.hpp"
#include "core/platform/child_process.hpp"
#include "local_server_fixture.hpp"
#include "mcp/local_server/sessions.hpp"

namespace vlm::local_mcp {
namespace {

using namespace vlm::local_mcp::testing;

using vlm::testing::interop_dir;

// Each test calls start() first: it fills endpoint_, which endpoint_url() and so client_env()
// read. The SDK client then runs as a separate Node process, while the server lives in the test
// process, so a test can look into its database and move its session clock directly.
class SdkInterop : public LocalServerTest {
 protected:
  // The child gets the endpoint and token as environment variables on top of the minimal set; the
  // script's arguments carry only the mode and its operand.
  std::vector<std::pair<std::string, std::string>> client_env() {
    auto env = platform::minimal_environment();
    env.emplace_back("VLM_MCP_ENDPOINT", endpoint_url());
    env.emplace_back("VLM_MCP_TOKEN", token());
    return env;
  }

  // Runs the SDK client script; its one line of output parsed.
  json run_client(const std::vector<std::string>& args) {
    platform::ChildCommand command;
    command.program = "/usr/bin/node";
    command.args = {(interop_dir() / "desktop-client.mjs").string()};
    command.args.insert(command.args.end(), args.begin(), args.end());
    command.env = client_env();
    command.stdout_mode = platform::ChildOutput::Pipe;
    auto run = platform::run_and_capture(command, 1 << 20, std::chrono::minutes(2), {});
    EXPECT_TRUE(run) << run.error().display();
    // A plain EXPECT and a return, since gtest's ASSERT macros need a function returning void. The
    // null json handed back fails the caller's own checks.
    if (!run) return json();
    EXPECT_TRUE(run->exit.success()) << run->output;
    // With exceptions off, unparsable output becomes a discarded value, which is not an object and
    // contains no key, so callers fail on it instead of throwing.
    return json::parse(run->output, nullptr, false);
  }

  std::string endpoint_url() { return "http://" + endpoint_.host + "/mcp"; }

  // A failed ASSERT leaves only this helper, not the calling test, so tests call it as their last
  // step.
  void expect_full_conversation(const json& seen) {
    ASSERT_TRUE(seen.is_object()) << seen.dump();
    ASSERT_FALSE(seen.contains("error")) << seen.dump();
    EXPECT_EQ(seen["server"]["name"], "velmora-desktop");
    const auto& tools = seen["tools"];
    ASSERT_GE(tools.size(), 3u) << tools.dump();
    EXPECT_EQ(tools[0], "vlm_session");
    EXPECT_EQ(tools[1], "vlm_events");
    // The registry does hold names with this prefix, the fixture's "mcp__other__read_file" among
    // them, so this shows that they are filtered out of the exported list.
    for (const auto& name : tools) EXPECT_FALSE(name.get<std::string>().starts_with("mcp__")) << name;
    const std::string conversation = seen["session"]["conversationId"];
    EXPECT_FALSE(seen["call"]["isError"]) << seen["call"].dump();
    EXPECT_EQ(seen["call"]["structuredContent"]["conversationId"], conversation);
    EXPECT_TRUE(seen["call"]["structuredContent"]["turnId"].get<std::string>().starts_with("mcp_turn_"));
    // The fixture's FixedTool returns an empty object from execute, whatever its arguments.
    EXPECT_EQ(seen["call"]["structuredContent"]["result"], json::object());
    EXPECT_EQ(seen["events"], (json{"turn-start", "tool-start", "tool-result", "done"}));
    // -32602 is JSON-RPC's "invalid params".
    EXPECT_EQ(seen["pagination"]["code"], -32602);
    EXPECT_NE(seen["pagination"]["message"].get<std::string>().find("Pagination is not supported"), std::string::npos);
    // The call's records are in the database the desktop reads.
    auto guard = db_->lock();
    // Exactly one: the single tool call must have left one finished turn. A turn still running
    // would give 0, a call recorded twice 2.
    EXPECT_EQ(guard.conn()
                  .query_scalar<std::int64_t>("SELECT COUNT(*) FROM agent_turns WHERE conversation_id=?1 AND status='done'",
                                              {conversation})
                  .value(),
              1);
  }
};

TEST_F(SdkInterop, TheSdkClientWorksOverStreamableHttp) {
  start();
  expect_full_conversation(run_client({"http"}));
}

TEST_F(SdkInterop, TheSdkClientWorksThroughTheStdioBridge) {
  start();
  expect_full_conversation(run_client({"stdio", VLM_VELMORA_PATH}));
}

TEST_F(SdkInterop, AfterAnIdleSessionEndedTheSdkClientGets404AndStartsANewSession) {
  start();
  // run_client would only return after the script's end. This test has to act in the middle, so it
  // talks to the running script line by line.
  vlm::testing::NodeScript client({(interop_dir() / "desktop-client.mjs").string(), "expire"}, client_env());
  ASSERT_EQ(client.next_line(), R"({"stage":"idle"})");
  // Only after the "idle" line, when the client has reached its waiting point; "go" follows once
  // the time has moved, so the client's next request meets the expired session.
  advance_session_clock_for_tests(kSessionIdleLimit);
  client.write_line("go");
  const json seen = json::parse(client.next_line(), nullptr, false);
  auto exit = client.wait();
  ASSERT_TRUE(exit) << exit.error().display();
  EXPECT_TRUE(exit->success()) << seen.dump();
  EXPECT_EQ(seen["refused"], 404) << seen.dump();
  // The new session has a conversation of its own.
  ASSERT_TRUE(seen["first"].is_string() && seen["second"].is_string()) << seen.dump();
  EXPECT_NE(seen["first"], seen["second"]);
}

TEST_F(SdkInterop, TheSdkClientOfAnotherSiteIsRefused403AndOpensNoSession) {
  start();
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(run_client({"origin", "http://" + endpoint_.host}), (json{{"connected", true}, {"code", nullptr}}));
  EXPECT_EQ(run_client({"origin", "https://evil.example"}), (json{{"connected", false}, {"code", 403}}));
  // The agent's session, the one our own origin opened, and 30 more fill the 32 places.
  for (std::size_t i = 2; i < kMaxSessions; ++i) EXPECT_FALSE(open_session().empty()) << i;
  // open_session itself expects status 200, so a full server must still answer 200, only without
  // an Mcp-Session-Id header. Had the refused origin taken a place, the loop above would already
  // have failed at its last step, i = 31.
  EXPECT_TRUE(open_session().empty());
}

TEST_F(SdkInterop, AWrongTokenEndsTheSdkClient) {
  start();
  // Built by hand because run_client puts in the real token and expects a successful exit.
  platform::ChildCommand command;
  command.program = "/usr/bin/node";
  command.args = {(interop_dir() / "desktop-client.mjs").string(), "http"};
  command.env = platform::minimal_environment();
  command.env.emplace_back("VLM_MCP_ENDPOINT", endpoint_url());
  command.env.emplace_back("VLM_MCP_TOKEN", std::string(64, 'a'));
  command.stdout_mode = platform::ChildOutput::Pipe;
  auto run = platform::run_and_capture(command, 1 << 20, std::chrono::minutes(2), {});
  ASSERT_TRUE(run) << run.error().display();
  EXPECT_EQ(run->exit.code, 1) << run->output;
  EXPECT_TRUE(json::parse(run->output, nullptr, false).contains("error")) << run->output;
}

// Sent without a session. The two origin cases share it and differ only in the Origin header, so
// the 403 against the 200 comes from that header alone.
const std::string kDiscover = R"({"jsonrpc":"2.0","id":1,"method":"server/discover"})";

struct CurlCase {
  std::string name;
  std::vector<std::string> args;  // after the common ones; "{TOKEN}" and "{URL}" are filled in
  std::string expect;             // status code, then the WWW-Authenticate value when asked for
};

// gtest finds this by argument-dependent lookup and prints the case's name in place of the
// struct's raw bytes.
void PrintTo(const CurlCase& c, std::ostream* out) { *out << c.name; }

class GuardOverCurl : public LocalServerTest, public ::testing::WithParamInterface<CurlCase> {};

TEST_P(GuardOverCurl, AnswersBare) {
  start();
  const auto curl = platform::find_program_on_path("curl");
  ASSERT_TRUE(curl) << "curl is not installed";
  const std::string url = "http://" + endpoint_.host + "/mcp";
  const fs::path big = tmp_.path() / "big.json";
  {
    // A JSON body one byte over the limit.
    std::ofstream out(big);
    // The frame {"p":""} is 8 bytes, so 524,289 - 8 filler characters make 524,289 in all, one
    // more than 512 KiB. The enclosing block closes the stream, so the file is complete before
    // curl reads it.
    out << "{\"p\":\"" << std::string(524'289 - 8, 'x') << "\"}";
  }
  // -q first: curl reads no configuration file of the user's (a ~/.curlrc may name a proxy).
  std::vector<std::string> args{"-q", "-s", "-o", "/dev/null", "-w", "%{http_code} %header{www-authenticate}"};
  // Works on a copy, as the parameter is const and shared. Each placeholder is replaced once per
  // argument and the text around it stays: "{URL}?x=1" keeps its query, "@{BIG}" its @. The
  // numbers passed to replace are the placeholders' lengths and must change with them.
  for (std::string arg : GetParam().args) {
    if (auto at = arg.find("{TOKEN}"); at != std::string::npos) arg.replace(at, 7, token());
    if (auto at = arg.find("{URL}"); at != std::string::npos) arg.replace(at, 5, url);
    if (auto at = arg.find("{ORIGIN}"); at != std::string::npos) arg.replace(at, 8, "http://" + endpoint_.host);
    if (auto at = arg.find("{UPPER}"); at != std::string::npos) {
      std::string upper = token();
      // toupper is undefined for negative values, hence the cast to unsigned char first.
      for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      arg.replace(at, 7, upper);
    }
    if (auto at = arg.find("{BIG}"); at != std::string::npos) arg.replace(at, 5, big.string());
    args.push_back(arg);
  }
  platform::ChildCommand command{.program = *curl,
                                 .args = args,
                                 .working_dir = {},
                                 .env = platform::minimal_environment(),
                                 .stdin_mode = platform::ChildOutput::Null,
                                 .stdout_mode = platform::ChildOutput::Pipe,
                                 .stderr_mode = platform::ChildOutput::Null};
  auto run = platform::run_and_capture(command, 4096, std::chrono::minutes(1), {});
  ASSERT_TRUE(run) << run.error().display();
  // The whole output is compared. The -w format prints the status, a space and the header's value,
  // so an answer without WWW-Authenticate ends in a bare space, as in "400 ".
  EXPECT_EQ(run->output, GetParam().expect);
}

// The lambda at the end makes each case's name part of its test's name, so names must be unique
// and use only letters, digits and underscores. Every case runs against a freshly started server
// with a token of its own folder's store.
INSTANTIATE_TEST_SUITE_P(
    Cases, GuardOverCurl,
    ::testing::Values(
        CurlCase{"no_token", {"-X", "POST", "-d", "{}", "{URL}"}, "401 Bearer"},
        CurlCase{"wrong_token", {"-H", "Authorization: Bearer " + std::string(64, '0'), "-d", "{}", "{URL}"}, "401 Bearer"},
        CurlCase{"upper_case_token", {"-H", "Authorization: Bearer {UPPER}", "-d", "{}", "{URL}"}, "401 Bearer"},
        CurlCase{"query", {"-H", "Authorization: Bearer {TOKEN}", "-d", "{}", "{URL}?x=1"}, "400 "},
        CurlCase{"oversized_body",
                 {"-H", "Authorization: Bearer {TOKEN}", "-H", "Content-Type: application/json", "--data-binary", "@{BIG}",
                  "{URL}"},
                 "413 "},
        CurlCase{"token_in_body", {"-H", "Authorization: Bearer {TOKEN}", "-d", "{\"t\":\"{TOKEN}\"}", "{URL}"}, "400 "},
        CurlCase{"other_site_origin",
                 {"-H", "Authorization: Bearer {TOKEN}", "-H", "Origin: https://evil.example", "-d", kDiscover, "{URL}"},
                 "403 "},
        CurlCase{"own_origin",
                 {"-H", "Authorization: Bearer {TOKEN}", "-H", "Origin: {ORIGIN}", "-d", kDiscover, "{URL}"},
                 "200 "}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace vlm::local_mcp
