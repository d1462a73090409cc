// The Agent and History pages in the real window, with the real back end and manager.db, the
// chat-completions fake as the model service and a game registered through the page's channel:
// a first message that creates its conversation and streams its reply, a stopped turn, an
// approved and a rejected trash_paths call, a questionnaire, a reload that replays the transcript,
// and the conversation's rename, pin, archive, unarchive and delete. Pictures of both pages are
// taken in both languages and both themes.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "support/desktop_session.hpp"
#include "fakes/chat_completions_fake.hpp"
#include "fakes/temp_dir.hpp"
#include "support/page_audit.hpp"
#include "support/page_helpers.hpp"

namespace vlm::e2e {
namespace {

using nlohmann::json;
using vlm::testing::ChatCompletionsFake;
using vlm::testing::ScriptedReply;
using vlm::testing::ToolCallPiece;

const std::string kComposer = "告诉 Agent 你想做什么";

// The transcript's text, or null while none is shown.
const std::string kTranscript = "const t = document.querySelector('.transcript'); return t ? t.textContent : null;";

std::string transcript_has(const std::string& text) {
  return "const t = document.querySelector('.transcript'); return !!t && t.textContent.includes(" + json(text).dump() + ");";
}

// The statuses of the tool-call lines, in order.
const std::string kToolLines = "return [...document.querySelectorAll('.tool-call')].map((d) => d.dataset.status);";

std::string text_on_page(const std::string& text) {
  return "return document.body.innerText.includes(" + json(text).dump() + ");";
}

ScriptedReply tool_call(const std::string& id, const std::string& name, const json& arguments) {
  ScriptedReply reply;
  reply.events = {ChatCompletionsFake::tool_call_event({ToolCallPiece{0, id, name, arguments.dump()}}),
                  ChatCompletionsFake::finish_event("tool_calls"), "[DONE]"};
  return reply;
}

bool send_message(DesktopSession& session, const std::string& text) {
  return type_text(session, kComposer, text) && click_button(session, "发送消息");
}

// A reply with a code block of 60 lines, one of them 250 characters long, and a one-line block.
std::string tall_code_reply() {
  std::string code;
  for (int line = 1; line <= 60; ++line) {
    std::string text = "echo line " + std::to_string(line);
    if (line == 30) {
      text = "cp -r /mnt/second/Games/SteamLibrary/steamapps/common/";
      while (text.size() < 250) text += "HighResolution/";
      text.resize(250);
    }
    code += text + "\n";
  }
  return "The script:\n\n```sh\n" + code + "```\n\nThen run `sync` once:\n\n```sh\nsync\n```\n";
}

// How the transcript holds the tall block and the short one, measured in the window.
const std::string kCodeBlocks = R"JS(
const view = document.querySelector('.agent-transcript-area');
const [tall, short] = [...document.querySelectorAll('.transcript pre')];
if (!view || !tall || !short) return null;
tall.scrollIntoView({block: 'nearest'});
const [v, t] = [view.getBoundingClientRect(), tall.getBoundingClientRect()];
return {
  noTallerThanTheView: tall.offsetHeight <= view.clientHeight,
  wholeInTheView: t.top >= v.top - 1 && t.bottom <= v.top + view.clientHeight + 1,
  scrollsAcross: tall.scrollWidth > tall.clientWidth,
  scrollsDown: tall.scrollHeight > tall.clientHeight,
  barBelow: tall.offsetHeight - tall.clientHeight >= 4,
  barBeside: tall.offsetWidth - tall.clientWidth >= 4,
  tallStop: [tall.tabIndex, tall.getAttribute('role'), tall.getAttribute('aria-label')],
  shortStop: [short.hasAttribute('tabindex'), short.getAttribute('role'), short.getAttribute('aria-label')],
};
)JS";

TEST(AgentPage, ATallCodeBlockScrollsInsideTheTranscriptsViewWithBothBarsInSight) {
  ChatCompletionsFake fake;
  fake.push(ChatCompletionsFake::text_reply({tall_code_reply()}));
  DesktopSession session(SessionOptions{.environment = {"LANGUAGE=zh_CN", "LANG=C.UTF-8"}});
  ASSERT_TRUE(set_window_size(session, 1024, 680));
  ASSERT_TRUE(click_button(session, "退出引导"));
  json settings = session.invoke("get_settings")["ok"];
  settings["base_url"] = fake.base_url();
  settings["model"] = "m";
  ASSERT_EQ(session.invoke("set_settings", {{"settings", settings}}), (json{{"ok", nullptr}}));
  ASSERT_TRUE(click_button(session, "Agent"));
  ASSERT_TRUE(send_message(session, "写一个复制脚本"));
  ASSERT_TRUE(session.wait_until(transcript_has("echo line 60"), true, kPageWait));
  ASSERT_TRUE(session.wait_until(has_button("发送消息"), true, kPageWait));
  const json blocks = session.execute(kCodeBlocks);
  session.screenshot("agent-tall-code-block-1024x680");
  EXPECT_EQ(blocks, (json{{"noTallerThanTheView", true},
                          {"wholeInTheView", true},
                          {"scrollsAcross", true},
                          {"scrollsDown", true},
                          {"barBelow", true},
                          {"barBeside", true},
                          {"tallStop", json::array({0, "region", "代码块"})},
                          {"shortStop", json::array({false, nullptr, nullptr})}}));
  EXPECT_EQ(audit_page(session), json::array());
  ASSERT_TRUE(screenshots_in_languages_and_themes(session, "agent-tall-code-block", [&](const std::string& locale) {
    return session.wait_until(
        "const p = document.querySelector('.transcript pre'); return p ? p.getAttribute('aria-label') : null;",
        locale == "en" ? "Code block" : "代码块", kPageWait);
  }));
}

TEST(AgentPage, ConversationsRunTheirTurnsThroughThePage) {
  vlm::testing::TempDir games;
  const auto game_root = games / "Sample Game";
  vlm::testing::write_file(game_root / "Game.exe", "MZ");
  vlm::testing::write_file(game_root / "old.log", "first");
  vlm::testing::write_file(game_root / "keep.log", "second");

  ChatCompletionsFake fake;
  // The first reply holds after its text until the test lets it go on.
  ScriptedReply hello;
  hello.events = {ChatCompletionsFake::delta_event("Hel"), ChatCompletionsFake::delta_event("lo"),
                  ChatCompletionsFake::usage_event(1200, 34), ChatCompletionsFake::finish_event("stop"), "[DONE]"};
  hello.hold_after = 2;
  hello.hold_limit = std::chrono::duration_cast<std::chrono::seconds>(kPageWait) * 4;
  fake.push(hello);
  ScriptedReply slow;
  slow.events = {ChatCompletionsFake::delta_event("Half of the reply"), ChatCompletionsFake::finish_event("stop"), "[DONE]"};
  slow.hold_after = 1;
  slow.hold_limit = std::chrono::duration_cast<std::chrono::seconds>(kPageWait);
  fake.push(slow);

  DesktopSession session(SessionOptions{.environment = {"LANGUAGE=zh_CN", "LANG=C.UTF-8"}});
  ASSERT_TRUE(click_button(session, "退出引导"));
  json settings = session.invoke("get_settings")["ok"];
  settings["base_url"] = fake.base_url();
  settings["model"] = "m";
  ASSERT_EQ(session.invoke("set_settings", {{"settings", settings}}), (json{{"ok", nullptr}}));
  const json game = session.invoke("register_game", {{"directory", game_root.string()}});
  ASSERT_TRUE(game.contains("ok")) << game;
  const std::string game_id = game["ok"]["id"];

  ASSERT_TRUE(click_button(session, "Agent"));
  ASSERT_TRUE(session.wait_until(text_on_page("与 Agent 协作，管理、分析并优化你的 Mod 工作流。"), true, kPageWait));
  ASSERT_TRUE(screenshots_in_languages_and_themes(session, "agent-empty", [&](const std::string& locale) {
    if (locale == "zh-CN") return session.wait_until(has_control("textbox", kComposer), true, kPageWait);
    // English once: the empty page and the composer in the user's language.
    return session.wait_until(text_on_page("Agent chat"), true, kPageWait) &&
           session.wait_until(has_control("textbox", "Tell the Agent what you want to do."), true, kPageWait);
  }));

  // Every title the sidebar shows from now on is remembered.
  session.execute(
      "window.__titles = new Set();"
      " new MutationObserver(() => document.querySelectorAll('.conversation-title').forEach((e) => window.__titles.add(e.textContent)))"
      ".observe(document.body, {subtree: true, childList: true, characterData: true}); return true;");

  // The first message creates the conversation, listed as a new conversation, and streams.
  ASSERT_TRUE(send_message(session, "Hello"));
  ASSERT_TRUE(session.wait_until("return window.__titles.has('新对话');", true, kPageWait));
  ASSERT_TRUE(session.wait_until(transcript_has("Hello"), true, kPageWait));
  ASSERT_TRUE(session.wait_until(has_button("停止生成"), true, kPageWait));
  ASSERT_TRUE(screenshots_in_languages_and_themes(session, "agent-streaming", [&](const std::string& locale) {
    return session.wait_until(transcript_has("Hello"), true, kPageWait) &&
           session.wait_until(has_button(locale == "en" ? "Stop generating" : "停止生成"), true, kPageWait);
  }));
  fake.release();
  ASSERT_TRUE(session.wait_until(has_button("发送消息"), true, kPageWait));
  ASSERT_TRUE(session.wait_until("const u = document.querySelector('.agent-usage'); return u ? u.textContent : null;",
                                 "1,234 tokens", kPageWait));
  const json listed = session.invoke("list_conversations", {{"archived", false}});
  ASSERT_EQ(listed["ok"].size(), 1u) << listed;
  const std::string id = listed["ok"][0]["id"];

  // A stopped turn keeps what was written, marked as cut short.
  ASSERT_TRUE(send_message(session, "写一篇长文"));
  ASSERT_TRUE(session.wait_until(transcript_has("Half of the reply"), true, kPageWait));
  ASSERT_TRUE(fake.wait_until_held(kPageWait));
  ASSERT_TRUE(click_button(session, "停止生成"));
  ASSERT_TRUE(session.wait_until(transcript_has("[本轮回复未完成：已取消]"), true, kPageWait));
  ASSERT_TRUE(session.wait_until(has_button("发送消息"), true, kPageWait));

  // An approved trash_paths call moves the file into the trash.
  const std::string old_file = (game_root / "old.log").string();
  fake.push(tool_call("call_trash_1", "trash_paths", {{"paths", {old_file}}, {"game_id", game_id}, {"reason", "清理"}}));
  fake.push(ChatCompletionsFake::text_reply({"已移入回收站"}));
  ASSERT_TRUE(send_message(session, "Clean up the old logs"));
  ASSERT_TRUE(session.wait_until(text_on_page("是否允许执行此操作？"), true, kPageWait));
  ASSERT_TRUE(session.wait_until("return !!document.querySelector('.approval-card table');", true, kPageWait));
  ASSERT_TRUE(session.wait_until(text_on_page("old.log"), true, kPageWait));
  ASSERT_TRUE(screenshots_in_languages_and_themes(session, "agent-approval", [&](const std::string& locale) {
    return session.wait_until(has_button(locale == "en" ? "Approve and run" : "批准并执行"), true, kPageWait);
  }));
  ASSERT_TRUE(click_button(session, "批准并执行"));
  ASSERT_TRUE(session.wait_until(transcript_has("已移入回收站"), true, kPageWait));
  ASSERT_TRUE(session.wait_until(kToolLines, json::array({"done"}), kPageWait));
  ASSERT_TRUE(session.wait_until(transcript_has("已执行"), true, kPageWait));
  const json trash = session.invoke("list_trash", {{"includeRestored", false}});
  ASSERT_TRUE(trash.contains("ok")) << trash;
  EXPECT_NE(trash["ok"].dump().find("old.log"), std::string::npos) << trash;
  ASSERT_TRUE(session.wait_until(has_button("发送消息"), true, kPageWait));

  // A rejected one is marked so and leaves the file.
  fake.push(
      tool_call("call_trash_2", "trash_paths", {{"paths", {(game_root / "keep.log").string()}}, {"game_id", game_id}}));
  fake.push(ChatCompletionsFake::text_reply({"好的，保留"}));
  ASSERT_TRUE(send_message(session, "也清理另一个"));
  ASSERT_TRUE(session.wait_until(text_on_page("是否允许执行此操作？"), true, kPageWait));
  ASSERT_TRUE(click_button(session, "拒绝"));
  ASSERT_TRUE(session.wait_until(kToolLines, json::array({"done", "rejected"}), kPageWait));
  ASSERT_TRUE(session.wait_until(transcript_has("已拒绝"), true, kPageWait));
  ASSERT_TRUE(session.wait_until(transcript_has("好的，保留"), true, kPageWait));
  EXPECT_EQ(vlm::testing::read_file(game_root / "keep.log"), "second");
  ASSERT_TRUE(session.wait_until(has_button("发送消息"), true, kPageWait));

  // A questionnaire takes the composer's place until it is answered.
  fake.push(tool_call(
      "call_ask", "ask_user",
      {{"title", "安装偏好"}, {"questions", {{{"question", "用哪个版本？"}, {"options", {"稳定版", "测试版"}}}}}}));
  fake.push(ChatCompletionsFake::text_reply({"收到，使用稳定版"}));
  ASSERT_TRUE(send_message(session, "帮我选版本"));
  ASSERT_TRUE(session.wait_until(text_on_page("用哪个版本？"), true, kPageWait));
  ASSERT_TRUE(session.wait_until(has_control("textbox", kComposer), false, kPageWait));
  ASSERT_TRUE(screenshots_in_languages_and_themes(session, "agent-questionnaire", [&](const std::string& locale) {
    return session.wait_until(has_button(locale == "en" ? "Submit answers" : "提交回答"), true, kPageWait);
  }));
  ASSERT_TRUE(click_control(session, "radio", "稳定版"));
  ASSERT_TRUE(click_button(session, "提交回答"));
  ASSERT_TRUE(session.wait_until(transcript_has("收到，使用稳定版"), true, kPageWait));
  ASSERT_TRUE(session.wait_until(has_control("textbox", kComposer), true, kPageWait));
  ASSERT_TRUE(session.wait_until(has_button("发送消息"), true, kPageWait));
  // The turn's own messages reach the page with its next fetch of the conversation, after the turn
  // has ended: until then the summary of the questionnaire, whose tool-call message the page has
  // not fetched yet, stands after the reply. The transcript is compared once it stands in place.
  ASSERT_TRUE(session.wait_until(
      "const t = document.querySelector('.transcript'); if (!t) return false; const s = t.textContent;"
      " const asked = s.indexOf('已询问 1 个问题'); return asked >= 0 && asked < s.lastIndexOf('收到，使用稳定版');",
      true, kPageWait));
  const json before_reload = session.execute(kTranscript);
  const json lines_before = session.execute(kToolLines);

  // After a reload the same transcript is replayed.
  session.execute("location.reload(); return true;");
  ASSERT_TRUE(session.wait_until(text_on_page("与 Agent 协作，管理、分析并优化你的 Mod 工作流。"), true, kPageWait));
  const std::string title = session.invoke("list_conversations", {{"archived", false}})["ok"][0]["title"];
  ASSERT_TRUE(session.wait_until(
      "return [...document.querySelectorAll('.conversation-open')].some((b) => { if (b.textContent.includes(" +
          json(title).dump() + ")) { b.click(); return true; } return false; });",
      true, kPageWait));
  const bool replayed = session.wait_until(kTranscript, before_reload, kPageWait);
  ASSERT_TRUE(replayed) << "before the reload: " << before_reload.dump()
                        << "\nreplayed: " << session.execute(kTranscript).dump();
  EXPECT_EQ(session.execute(kToolLines), lines_before);
  for (const std::string text : {"Hello", "[本轮回复未完成：已取消]", "已执行", "已拒绝", "收到，使用稳定版"}) {
    EXPECT_EQ(session.execute(transcript_has(text)), true) << text;
  }

  // The row menu: rename, pin and archive.
  ASSERT_TRUE(click_button(session, "对话操作：" + title));
  ASSERT_TRUE(click_control(session, "menuitem", "重命名"));
  ASSERT_TRUE(type_text(session, "对话名称", "整理 Sample Game"));
  ASSERT_TRUE(click_button(session, "保存"));
  ASSERT_TRUE(wait_for_notice(session, "对话已重命名"));
  ASSERT_TRUE(click_button(session, "对话操作：整理 Sample Game"));
  ASSERT_TRUE(click_control(session, "menuitem", "置顶"));
  ASSERT_TRUE(wait_for_notice(session, "对话已置顶"));
  EXPECT_EQ(session.invoke("list_conversations", {{"archived", false}})["ok"][0]["pinned"], true);
  ASSERT_TRUE(click_button(session, "对话操作：整理 Sample Game"));
  ASSERT_TRUE(click_control(session, "menuitem", "归档"));
  ASSERT_TRUE(wait_for_notice(session, "对话已归档"));
  ASSERT_TRUE(session.wait_until(text_on_page("还没有已保存的对话"), true, kPageWait));

  // History: the archived tab, a search, and the way back.
  ASSERT_TRUE(click_button(session, "历史对话"));
  ASSERT_TRUE(click_control(session, "tab", "已归档"));
  ASSERT_TRUE(type_text(session, "搜索历史对话", "sample"));
  ASSERT_TRUE(session.wait_until(has_button("打开对话：整理 Sample Game"), true, kPageWait));
  ASSERT_TRUE(type_text(session, "搜索历史对话", "没有这个"));
  ASSERT_TRUE(session.wait_until(text_on_page("没有匹配的对话"), true, kPageWait));
  ASSERT_TRUE(click_button(session, "清除搜索"));
  ASSERT_TRUE(screenshots_in_languages_and_themes(session, "history", [&](const std::string& locale) {
    return session.wait_until(has_button(locale == "en" ? "Unarchive" : "取消归档"), true, kPageWait) &&
           (locale != "en" || session.wait_until(text_on_page("History"), true, kPageWait));
  }));
  ASSERT_TRUE(click_button(session, "取消归档"));
  ASSERT_TRUE(wait_for_notice(session, "对话已取消归档"));
  EXPECT_EQ(session.invoke("list_conversations", {{"archived", true}})["ok"], json::array());

  // Back on the Agent page the conversation is deleted for good.
  ASSERT_TRUE(click_button(session, "Agent"));
  ASSERT_TRUE(click_button(session, "对话操作：整理 Sample Game"));
  ASSERT_TRUE(click_control(session, "menuitem", "删除"));
  ASSERT_TRUE(session.wait_until(text_on_page("将永久删除「整理 Sample Game」及其消息。"), true, kPageWait));
  ASSERT_TRUE(click_button(session, "删除对话"));
  ASSERT_TRUE(wait_for_notice(session, "对话已删除"));
  EXPECT_EQ(session.invoke("list_conversations", {{"archived", false}})["ok"], json::array());
  EXPECT_EQ(session.invoke("list_conversations", {{"archived", true}})["ok"], json::array());
}

}  // namespace
}  // namespace vlm::e2e
