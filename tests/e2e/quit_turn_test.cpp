// The program's end while agent turns wait on outside MCP servers' tool calls that never answer:
// the window closed, or the termination signal sent, once every call has reached its server. The
// calls end as a cancel of the turn ends them, no request reaches the model service after the
// quit, and after the next start no conversation holds an assistant message after its call. The
// quit is repeated, several turns at a time, as the end of each turn races the program's end.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "../mcp/client/interop_peer.hpp"
#include "support/desktop_session.hpp"
#include "fakes/chat_completions_fake.hpp"
#include "fakes/temp_dir.hpp"
#include "support/page_helpers.hpp"
#include "support/x_display_user.hpp"

namespace vlm::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using vlm::testing::ChatCompletionsFake;
using vlm::testing::ToolCallPiece;

// The turns waiting at each quit, each on a server of its own (a server takes one call at a time),
// and the quits of each case. One more server takes the call a user cancels.
constexpr int kTurnsPerQuit = 3;
constexpr int kQuits = 20;
constexpr int kServers = kTurnsPerQuit + 1;
constexpr int kCancelledByUser = kTurnsPerQuit;

struct Quit {
  std::string name;
  int signal = 0;  // 0: the window is closed
};
void PrintTo(const Quit& quit, std::ostream* os) { *os << quit.name; }

std::size_t line_count(const fs::path& file) {
  std::ifstream in(file);
  std::size_t lines = 0;
  for (std::string line; std::getline(in, line);) ++lines;
  return lines;
}

// Ends the program as a user would and waits until it is gone.
void quit_and_wait(DesktopSession& session, const Quit& how) {
  if (how.signal != 0) {
    ASSERT_EQ(::kill(session.program_pid(), how.signal), 0);
  } else {
    XDisplayUser x(session.display());
    bool closed = false;
    for (const auto& w : x.shown_windows()) {
      if (w.type == "_NET_WM_WINDOW_TYPE_NORMAL" && w.title == "Velmora") {
        x.close(w);
        closed = true;
      }
    }
    ASSERT_TRUE(closed) << "the window is not shown";
  }
  ASSERT_TRUE(session.wait_for_program_end(kPageWait)) << "the program did not end";
  EXPECT_EQ(session.program_exit_status(), 0) << "the program did not end as it should";
}

// The model's first reply of a turn calls the tool the user's message names; a later request
// (what only a round after the tool result sends) is answered with text.
vlm::testing::ScriptedReply call_the_named_tool() {
  vlm::testing::ScriptedReply reply;
  reply.respond = [](const vlm::testing::RecordedRequest& request) {
    const json messages = json::parse(request.body)["messages"];
    if (messages.empty() || messages.back()["role"] != "user") return ChatCompletionsFake::text_reply({"too late"});
    return ChatCompletionsFake::tool_calls_reply(
        {ToolCallPiece{0, "call_slow", messages.back()["content"].get<std::string>(), "{}"}});
  };
  return reply;
}

class QuitDuringToolCall : public ::testing::TestWithParam<Quit> {
 protected:
  void SetUp() override {
    json settings = ok_of(session_.invoke("get_settings"));
    settings["base_url"] = fake_.base_url();
    settings["model"] = "m";
    ok_of(session_.invoke("set_settings", {{"settings", settings}}));
    for (int i = 0; i < kServers; ++i) {
      const std::string id = "slow" + std::to_string(i);
      const json config = {{"id", id},
                           {"name", "Slow " + std::to_string(i)},
                           {"transport", "stdio"},
                           {"command", vlm::testing::node_program()},
                           {"args", {vlm::testing::fixture_script(), "stdio", "--call-log", call_log(i).string()}},
                           {"url", nullptr},
                           {"bearer_secret_ref", nullptr},
                           {"enabled", true}};
      ok_of(session_.invoke("mcp_create", {{"config", config}}));
      const json connected = ok_of(
          session_.invoke("mcp_connect", {{"expectedConfig", config}, {"acceptsUnsandboxedStdio", true}}));
      std::string slow;
      for (const json& name : connected.value("tools", json::array())) {
        if (name.get<std::string>().starts_with("mcp__" + id + "__slow_")) slow = name;
      }
      ASSERT_FALSE(slow.empty()) << connected.dump();
      slow_tools_.push_back(slow);
    }
  }

  fs::path call_log(int server) const { return dir_ / ("calls-" + std::to_string(server) + ".txt"); }

  struct StartedTurn {
    std::string conversation;
    std::string turn;
  };

  // Starts a turn in a new conversation whose model calls the slow tool of `server`.
  StartedTurn start_slow_turn(int server) {
    fake_.push(call_the_named_tool());
    const json conversation = ok_of(session_.invoke("create_conversation", {{"title", ""}}));
    const std::string id = conversation.value("id", "");
    const json turn = ok_of(session_.invoke("start_turn", {{"request",
                                                            {{"conversationId", id},
                                                             {"content", slow_tools_[static_cast<std::size_t>(server)]},
                                                             {"permissionMode", "full_trust"}}}}));
    return StartedTurn{id, turn.is_string() ? turn.get<std::string>() : ""};
  }

  // The messages after the assistant message that holds the tool call.
  json messages_after_the_call(const std::string& conversation) {
    const json messages = ok_of(session_.invoke("get_conversation", {{"id", conversation}}))["messages"];
    json after = json::array();
    bool seen = false;
    for (const json& message : messages) {
      if (seen) after.push_back(message);
      if (message["role"] == "assistant" && !message["tool_calls"].is_null()) seen = true;
    }
    EXPECT_TRUE(seen) << "no tool call in " << messages.dump();
    return after;
  }

  vlm::testing::TempDir dir_;
  ChatCompletionsFake fake_;
  DesktopSession session_{SessionOptions{.environment = {"VLM_TEST_MODEL_CATALOG=" + fake_.catalog_address()}}};
  std::vector<std::string> slow_tools_;
};

TEST_P(QuitDuringToolCall, TheCallsEndCancelledAndNothingReachesTheModelAfterTheQuit) {
  // What a user's cancel of such a turn leaves: the call's result as the model would be sent it.
  const StartedTurn cancelled_by_user = start_slow_turn(kCancelledByUser);
  ASSERT_FALSE(cancelled_by_user.turn.empty());
  ASSERT_TRUE(wait_for([&] { return line_count(call_log(kCancelledByUser)) == 1; })) << "the call did not reach the server";
  ok_of(session_.invoke("cancel_turn",
                        {{"conversationId", cancelled_by_user.conversation}, {"turnId", cancelled_by_user.turn}}));
  json cancelled_result;
  ASSERT_TRUE(wait_for([&] {
    const json after = messages_after_the_call(cancelled_by_user.conversation);
    if (after.empty()) return false;
    cancelled_result = after;
    return true;
  })) << "the cancelled call left no result";
  ASSERT_EQ(cancelled_result.size(), 1u) << cancelled_result.dump();
  ASSERT_EQ(cancelled_result[0]["role"], "tool") << cancelled_result.dump();
  const std::string cancelled_text = cancelled_result[0]["content"];
  std::size_t requests = 1;
  ASSERT_EQ(fake_.chat_requests().size(), requests);

  // The calls each server of the quits has taken.
  std::vector<std::size_t> calls_per_server(kTurnsPerQuit, 0);
  int faulty_quits = 0;
  for (int quit = 0; quit < kQuits; ++quit) {
    std::vector<std::string> conversations;
    for (int server = 0; server < kTurnsPerQuit; ++server) conversations.push_back(start_slow_turn(server).conversation);
    for (int server = 0; server < kTurnsPerQuit; ++server) {
      const std::size_t expected = ++calls_per_server[static_cast<std::size_t>(server)];
      ASSERT_TRUE(wait_for([&] { return line_count(call_log(server)) == expected; }))
          << "the call of server " << server << " did not reach it";
    }
    requests += kTurnsPerQuit;
    ASSERT_EQ(fake_.chat_requests().size(), requests);

    quit_and_wait(session_, GetParam());
    ASSERT_FALSE(HasFatalFailure());
    // The next start, on the same home; its MCP start-up task connects the servers again. A
    // request the ended program had sent has long been taken in by then.
    session_.restart();
    ASSERT_TRUE(wait_for([&] {
      return ok_of(session_.invoke("mcp_connections")).size() == static_cast<std::size_t>(kServers);
    })) << "the servers were not connected again";

    bool faulty = fake_.chat_requests().size() != requests;
    EXPECT_EQ(fake_.chat_requests().size(), requests) << "a request reached the model after quit " << quit;
    requests = fake_.chat_requests().size();
    for (const auto& conversation : conversations) {
      const json after = messages_after_the_call(conversation);
      const bool cancelled_as_by_user = after.size() == 1 && after[0]["role"] == "tool" &&
                                        after[0]["content"] == cancelled_text;
      EXPECT_TRUE(cancelled_as_by_user) << "after quit " << quit << ": " << after.dump();
      faulty = faulty || !cancelled_as_by_user;
    }
    if (faulty) ++faulty_quits;
  }
  std::printf("[ quits    ] %d of %d quits left a request or a message after the call\n", faulty_quits, kQuits);
}

// The close as a user makes it, and the end of a desktop session.
INSTANTIATE_TEST_SUITE_P(Quits, QuitDuringToolCall, ::testing::Values(Quit{"TheWindowClosed", 0}, Quit{"Sigterm", SIGTERM}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace vlm::e2e
