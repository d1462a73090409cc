// The page follows the agent's live events: while the library is shown, a turn started through
// the page's channel stops at an approval of the test install tool, and the header offers the way
// to it; the button opens that conversation, and the approval answered through the channel takes
// the button away again. Pictures of the header are taken in both languages and both themes.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "support/desktop_session.hpp"
#include "fakes/chat_completions_fake.hpp"
#include "support/page_helpers.hpp"

namespace vlm::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using vlm::testing::ChatCompletionsFake;
using vlm::testing::ToolCallPiece;

const std::string kPendingZh = "查看待授权操作";
const std::string kPendingEn = "View Pending Authorization Operations";

// The name of the navigation item whose page is shown.
const std::string kCurrentPage =
    "const item = document.querySelector('nav[aria-label] button[aria-current=\"page\"]');"
    " return item ? item.textContent.trim() : null;";

// True once the turn's end has been stored: the page asks the back end as the event store would.
bool wait_for_turn_end(DesktopSession& session, const std::string& conversation_id, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    const json events = session.invoke("replay_agent_events",
                                       {{"conversationId", conversation_id}, {"after", 0}, {"limit", 2000}});
    for (const auto& event : events.value("ok", json::array())) {
      if (event.value("kind", "") == "done") return true;
    }
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

TEST(AgentEventsPage, PendingApprovalInTheHeaderFollowsTheLiveEvents) {
  ChatCompletionsFake fake;
  vlm::testing::ScriptedReply first;
  first.events = {ChatCompletionsFake::delta_event("正在安装"),
                  ChatCompletionsFake::tool_call_event({ToolCallPiece{0, "call_1", "e2e_install_mod", R"({"mod":"A"})"}}),
                  ChatCompletionsFake::finish_event("tool_calls"), "[DONE]"};
  fake.push(first);
  fake.push(ChatCompletionsFake::text_reply({"已完成"}));

  DesktopSession session(SessionOptions{.environment = {"LANGUAGE=zh_CN", "LANG=C.UTF-8", "VLM_TEST_AGENT_TOOLS=1",
                                                        "VLM_TEST_MODEL_CATALOG=" + fake.catalog_address()}});
  // Past onboarding, on the library.
  ASSERT_TRUE(click_button(session, "退出引导"));
  ASSERT_TRUE(click_button(session, "游戏库"));
  ASSERT_TRUE(session.wait_until(kCurrentPage, "游戏库", kPageWait));
  EXPECT_EQ(session.execute(has_button(kPendingZh)), false);

  json settings = session.invoke("get_settings")["ok"];
  settings["base_url"] = fake.base_url();
  settings["model"] = "m";
  ASSERT_EQ(session.invoke("set_settings", {{"settings", settings}}), (json{{"ok", nullptr}}));
  const json conversation = session.invoke("create_conversation", {{"title", ""}});
  ASSERT_TRUE(conversation.contains("ok")) << conversation;
  const std::string id = conversation["ok"]["id"];
  const json started = session.invoke("start_turn", {{"request", {{"conversationId", id}, {"content", "安装 A"}}}});
  ASSERT_TRUE(started.contains("ok")) << started;

  // The approval request reaches the header from the live events.
  ASSERT_TRUE(session.wait_until(has_button(kPendingZh), true, kPageWait));
  EXPECT_EQ(session.execute(kCurrentPage), "游戏库");

  // A click opens the Agent view on that conversation; shown there, it needs no header button.
  ASSERT_TRUE(click_button(session, kPendingZh));
  ASSERT_TRUE(session.wait_until(kCurrentPage, "Agent", kPageWait));
  ASSERT_TRUE(session.wait_until(has_button(kPendingZh), false, kPageWait));

  // Back on the library the button returns, in both languages and both themes.
  ASSERT_TRUE(click_button(session, "游戏库"));
  ASSERT_TRUE(session.wait_until(has_button(kPendingZh), true, kPageWait));
  ASSERT_TRUE(screenshots_in_languages_and_themes(session, "pending-approval-header", [&](const std::string& locale) {
    return session.wait_until(has_button(locale == "en" ? kPendingEn : kPendingZh), true, kPageWait);
  }));
  ASSERT_TRUE(session.wait_until(has_button(kPendingZh), true, kPageWait));

  // The approval answered through the page's channel removes the button.
  const json request = session.invoke("replay_agent_events", {{"conversationId", id}, {"after", 0}, {"limit", 2000}});
  json approval;
  for (const auto& event : request.value("ok", json::array())) {
    if (event.value("kind", "") == "approval-request") approval = event["payload"];
  }
  ASSERT_FALSE(approval.is_null()) << request;
  EXPECT_EQ(approval["title"], "e2e_install_mod");
  EXPECT_EQ(
      session.invoke("respond_approval",
                     {{"conversationId", id}, {"approvalId", approval["approvalId"]}, {"response", {{"approved", true}}}}),
      (json{{"ok", nullptr}}));
  ASSERT_TRUE(session.wait_until(has_button(kPendingZh), false, kPageWait));
  EXPECT_TRUE(wait_for_turn_end(session, id, kPageWait));
  EXPECT_EQ(session.execute(has_button(kPendingZh)), false);
  EXPECT_EQ(session.execute(kCurrentPage), "游戏库");
}

}  // namespace
}  // namespace vlm::e2e
