// A turn driven from the page of the real program against the chat-completions fake: the page
// draws the streamed reply from "agent://delta", approves the class-2 call with
// respond_approval, and sees the tool result and the end of the turn.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/desktop_session.hpp"
#include "fakes/chat_completions_fake.hpp"

namespace vlm::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using vlm::testing::ChatCompletionsFake;
using vlm::testing::ToolCallPiece;

// The command and its arguments go into the script as JSON, which reads as JavaScript literals, so
// quotes in them need no escaping by the caller. A rejected promise comes back as {"error": e}
// instead of failing here, so callers must look for "ok" themselves.
json invoke(DesktopSession& session, const std::string& command, const json& args = json::object()) {
  return session.execute_async("window.__VLM_IPC__.invoke(" + json(command).dump() + ", " + args.dump() +
                               ").then(v => done({ok: v}), e => done({error: e}));");
}

// Listens to the agent's events and draws the streamed reply into a box of its own.
const std::string kListen = R"(
window.__agent = [];
const box = document.createElement('pre');
box.id = 'agent-reply';
document.body.appendChild(box);
const kinds = ['delta', 'approval-request', 'approval-resolved', 'tool-start', 'tool-result', 'usage', 'error', 'done'];
Promise.all(kinds.map((kind) => window.__VLM_IPC__.listen('agent://' + kind, (event) => {
  window.__agent.push(event.payload);
  if (event.payload.kind === 'delta') box.textContent += event.payload.payload.content;
}))).then(() => done(true), (e) => done(String(e)));
)";

TEST(AgentTurn, APageRunsATurnAndApprovesItsToolCall) {
  ChatCompletionsFake fake;
  vlm::testing::ScriptedReply first;
  // One reply carries both text and a tool call, so the box already holds text when the turn stops
  // for approval.
  first.events = {ChatCompletionsFake::delta_event("正在安装"),
                  ChatCompletionsFake::tool_call_event({ToolCallPiece{0, "call_1", "e2e_install_mod", R"({"mod":"A"})"}}),
                  ChatCompletionsFake::finish_event("tool_calls"), "[DONE]"};
  // Replies are queued before the program starts: this one answers the first request, the next one
  // the request that follows the tool's run.
  fake.push(first);
  fake.push(ChatCompletionsFake::text_reply({"已完成"}));

  // Built after the fake, whose address goes into its environment, and so destroyed before it.
  DesktopSession session(
      SessionOptions{.environment = {"VLM_TEST_AGENT_TOOLS=1", "VLM_TEST_MODEL_CATALOG=" + fake.catalog_address()}});
  // Must finish before start_turn, or early events would be lost. The script answers true only
  // once each listener is registered; a failure arrives as a string and fails the comparison.
  ASSERT_EQ(session.execute_async(kListen), true);
  // The settings are read, changed in two fields and sent back whole, so the others keep their
  // values.
  json settings = invoke(session, "get_settings")["ok"];
  settings["base_url"] = fake.base_url();
  settings["model"] = "m";
  ASSERT_EQ(invoke(session, "set_settings", {{"settings", settings}}), (json{{"ok", nullptr}}));
  const json conversation = invoke(session, "create_conversation", {{"title", ""}})["ok"];
  const std::string id = conversation["id"];
  const json started = invoke(session, "start_turn", {{"request", {{"conversationId", id}, {"content", "安装 A"}}}});
  // An "ok" here cannot mean the turn has ended, since its tool call still waits for the approval
  // sent below.
  ASSERT_TRUE(started.contains("ok")) << started;

  // Events stay in the array, so one that arrived before this wait is still found.
  ASSERT_TRUE(session.wait_until("return window.__agent.some(e => e.kind === 'approval-request');", true, 30s));
  // Each stored entry wraps its data as {kind, payload}; the inner payload holds the approvalId
  // that the answer must name.
  const json request = session.execute("return window.__agent.find(e => e.kind === 'approval-request').payload;");
  EXPECT_EQ(request["title"], "e2e_install_mod");
  EXPECT_EQ(invoke(session, "respond_approval",
                   {{"conversationId", id}, {"approvalId", request["approvalId"]}, {"response", {{"approved", true}}}}),
            (json{{"ok", nullptr}}));

  // The checks below read the page once without waiting, so they rely on this last event having
  // arrived.
  ASSERT_TRUE(session.wait_until("return window.__agent.some(e => e.kind === 'done');", true, 30s));
  // Deltas of both replies are appended to one box with no separator: "正在安装" from the first, then
  // "已完成" from the second.
  EXPECT_EQ(session.execute("return document.getElementById('agent-reply').textContent;"), "正在安装已完成");
  const json result = session.execute("return window.__agent.find(e => e.kind === 'tool-result').payload;");
  EXPECT_EQ(result["status"], "done");
  EXPECT_EQ(result["result"], (json{{"installed", {{"mod", "A"}}}}));
  EXPECT_EQ(session.execute("return window.__agent.find(e => e.kind === 'done').payload;"), (json{{"status", "done"}}));
  // One request brought the tool call and one the closing text; a third would mean an extra round.
  EXPECT_EQ(fake.chat_requests().size(), 2u);
}

}  // namespace
}  // namespace vlm::e2e
