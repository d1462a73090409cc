// The pages as a new user meets them, in the real window at its smallest size (1024x680, the
// sidebar opened) and at its default size (1440x920), in English and Chinese, light and dark: every
// step of the guide with its own buttons in view (a scene of its own, beside a control focused
// under those buttons and scrolled clear of them, and a step change after a step scrolled to its
// end), then the Agent page with no model configured and the error of a message sent anyway, a
// tool call whose long lines stay in the transcript's column, the library with the game's edit
// dialog, the game's files, plan review, diagnostics, the trash, a skill's text, and the plug-in
// center's catalogue offline. Every look is measured from the page (no text one character per line,
// every text legible, buttons apart in headers, the guide's step buttons uncovered where the step
// first shows them) and kept as a picture.
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "support/desktop_session.hpp"
#include "fakes/chat_completions_fake.hpp"
#include "fakes/temp_dir.hpp"
#include "support/page_audit.hpp"
#include "support/page_helpers.hpp"

namespace vlm::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using vlm::testing::ChatCompletionsFake;
using vlm::testing::ScriptedReply;
using vlm::testing::ToolCallPiece;

std::string text_of(const std::string& selector) {
  return "const e = document.querySelector(" + json(selector).dump() + "); return e ? e.textContent.trim() : null;";
}

// The text shown for `zh` in the locale, for the few texts the scene waits on.
std::string in_locale(const std::string& locale, const std::string& zh, const std::string& en) {
  return locale == "en" ? en : zh;
}

// Clicks the first enabled button whose text is exactly `name`.
bool click_text_button(DesktopSession& session, const std::string& name) {
  return session.wait_until("const b = [...document.querySelectorAll('button')].find((e) => e.textContent.trim() === " +
                                json(name).dump() + " && !e.disabled); if (!b) return false; b.click(); return true;",
                            true, kPageWait);
}

// The storage folder a user keeps on a second drive, as the guide's steps show it.
constexpr std::size_t kLongDataRoot = 118;
const std::string kDataFolderName = "com.marrowick.vlm";
constexpr std::string_view kDataWords = "Velmora data kept on the second drive";

// Every step of the guide as it is first shown: its own buttons lie in view, clear of the guide's
// footer, without the step area being scrolled to them, and a long storage folder wraps between its
// folders beside its label.
TEST(FirstUsePages, EveryGuideStepShowsItsButtonsWithoutScrolling) {
  vlm::testing::TempDir drive;
  const fs::path data_home = path_of_length(drive.path(), kDataWords, kLongDataRoot - kDataFolderName.size() - 1);
  const fs::path data_root = data_home / kDataFolderName;
  ASSERT_EQ(characters(data_root.string()), kLongDataRoot) << data_root;
  fs::create_directories(data_home);
  DesktopSession session(
      SessionOptions{.environment = {"LANGUAGE=zh_CN", "LANG=C.UTF-8", "XDG_DATA_HOME=" + data_home.string()}});
  const AuditOptions step_buttons{.in_view = {".onboarding-main .card-actions button"}};
  const auto step_in_every_look = [&](const std::string& name, const std::function<bool(const std::string& locale)>& ready) {
    const bool toured = audit_in_every_look(session, name, ready, step_buttons);
    // Nothing scrolled the step area on the way: the buttons were found where the step put them.
    EXPECT_EQ(session.execute("return document.querySelector('.onboarding-main').scrollTop;"), 0) << name;
    return toured;
  };
  const auto shows_buttons = [&](const std::string& locale, const std::vector<std::pair<std::string, std::string>>& names) {
    for (const auto& [zh, en] : names) {
      if (!session.wait_until(has_button(in_locale(locale, zh, en)), true, kPageWait)) return false;
    }
    return true;
  };
  ASSERT_TRUE(session.wait_until(text_of("[aria-current=step]"), "设置数据存储目录", kPageWait));
  ASSERT_TRUE(step_in_every_look("first-use-onboarding-storage", [&](const std::string& locale) {
    return session.wait_until(has_text(in_locale(locale, "当前存储目录", "Current storage folder")), true, kPageWait) &&
           session.wait_until(has_text(data_root.string()), true, kPageWait) && shows_buttons(locale, {{"下一步", "Next"}});
  }));
  ASSERT_TRUE(click_button(session, "下一步"));
  ASSERT_TRUE(session.wait_until(text_of("[aria-current=step]"), "配置 AI 模型服务", kPageWait));
  ASSERT_TRUE(step_in_every_look("first-use-onboarding-model", [&](const std::string& locale) {
    return shows_buttons(locale, {{"上一步", "Back"}, {"跳过配置", "Skip setup"}, {"保存并继续", "Save and continue"}});
  }));
  ASSERT_TRUE(click_button(session, "跳过配置"));
  ASSERT_TRUE(session.wait_until(text_of("[aria-current=step]"), "启用可用工具", kPageWait));
  ASSERT_TRUE(step_in_every_look("first-use-onboarding-tools", [&](const std::string& locale) {
    // The presets are listed once their rows are read.
    return session.wait_until(has_button(in_locale(locale, "启动 Marrowick", "Start Marrowick")), true, kPageWait) &&
           shows_buttons(locale, {{"全部启用", "Enable all"}, {"上一步", "Back"}, {"下一步", "Next"}});
  }));
  ASSERT_TRUE(click_button(session, "下一步"));
  ASSERT_TRUE(session.wait_until(text_of("[aria-current=step]"), "扫描游戏列表", kPageWait));
  ASSERT_TRUE(step_in_every_look("first-use-onboarding-scan", [&](const std::string& locale) {
    return session.wait_until(has_text(in_locale(locale, "扫描仅用于发现候选目录", "The scan only finds candidate folders")),
                              true, kPageWait) &&
           shows_buttons(locale, {{"上一步", "Back"}, {"稍后再扫", "Scan later"}});
  }));
  ASSERT_TRUE(click_button(session, "稍后再扫"));
  ASSERT_TRUE(session.wait_until(text_of("[aria-current=step]"), "完成", kPageWait));
  ASSERT_TRUE(step_in_every_look("first-use-onboarding-done", [&](const std::string& locale) {
    // Every value of the summary has been read.
    return session.wait_until(has_text(in_locale(locale, "尚未配置", "Not configured yet")), true, kPageWait) &&
           session.wait_until(has_text(in_locale(locale, "0 款游戏", "0 games")), true, kPageWait) &&
           session.wait_until(has_text(data_root.string()), true, kPageWait) &&
           shows_buttons(locale, {{"上一步", "Back"}, {"完成并进入游戏库", "Finish and open the library"}});
  }));
  ASSERT_TRUE(click_button(session, "完成并进入游戏库"));
  ASSERT_TRUE(session.wait_until("return !document.querySelector('[aria-current=step]');", true, kPageWait));
}

// A control of a long step that lies under the step's buttons, once it takes the focus (as the Tab
// key gives it), is scrolled clear of them rather than left behind them.
TEST(FirstUsePages, AFocusedControlOfTheStepIsScrolledClearOfItsButtons) {
  DesktopSession session(SessionOptions{.environment = {"LANGUAGE=zh_CN", "LANG=C.UTF-8"}});
  ASSERT_TRUE(set_window_size(session, 1024, 680));
  ASSERT_TRUE(click_button(session, "下一步"));
  ASSERT_TRUE(click_button(session, "跳过配置"));
  ASSERT_TRUE(session.wait_until(text_of("[aria-current=step]"), "启用可用工具", kPageWait));
  ASSERT_TRUE(session.wait_until(has_button("启动 Marrowick"), true, kPageWait));
  // The first of the tool list's buttons that reaches under the step's buttons.
  ASSERT_EQ(
      session.execute(
          "const main = document.querySelector('.onboarding-main'); const row = main.querySelector('.card-actions');"
          " const top = row.getBoundingClientRect().top, foot = main.getBoundingClientRect().bottom;"
          " const under = [...main.querySelectorAll('.mcp-panel button')].find((b) => {"
          " const r = b.getBoundingClientRect(); return r.bottom > top && r.top < foot; });"
          " if (!under) return null; window.__vlmUnderRow = under; under.focus(); return document.activeElement === under;"),
      true);
  ASSERT_TRUE(session.wait_until(
      "const b = window.__vlmUnderRow; const r = b.getBoundingClientRect();"
      " const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);"
      " return r.bottom <= document.querySelector('.onboarding-main .card-actions').getBoundingClientRect().top &&"
      " (hit === b || b.contains(hit));",
      true, kPageWait))
      << session
             .execute(
                 "const b = window.__vlmUnderRow; return [b.getAttribute('aria-label'), b.getBoundingClientRect().top];")
             .dump();
}

// A step scrolled to its end and left with its buttons: the step it leads to is shown from its
// top, its heading and its buttons in view without any scrolling, going forward, going back, and
// going forward again to a step whose content is at hand at once.
class FirstUseStepChange : public ::testing::TestWithParam<std::string> {};

TEST_P(FirstUseStepChange, ShowsTheNewStepFromItsTopHoweverFarTheLastWasScrolled) {
  const std::string locale = GetParam();
  const auto in = [&](const std::string& zh, const std::string& en) { return in_locale(locale, zh, en); };
  DesktopSession session(SessionOptions{.environment = {"LANGUAGE=zh_CN", "LANG=C.UTF-8"}});
  ASSERT_TRUE(set_window_size(session, 1024, 680));
  ASSERT_TRUE(set_language(session, locale));
  const AuditOptions heading_and_buttons{.in_view = {"#onboarding-step-title", ".onboarding-main .card-actions button"}};
  const std::string model = in("配置 AI 模型服务", "Configure the AI model service");
  const std::string tools = in("启用可用工具", "Enable available tools");
  // Each step is ready once its last content is: the model form's buttons, the tool presets' rows.
  const auto step_ready = [&](const std::string& title) {
    return session.wait_until(text_of("#onboarding-step-title"), title, kPageWait) &&
           session.wait_until(
               has_button(title == model ? in("保存并继续", "Save and continue") : in("启动 Marrowick", "Start Marrowick")),
               true, kPageWait);
  };
  ASSERT_TRUE(click_button(session, in("下一步", "Next")));
  ASSERT_TRUE(step_ready(model));

  struct Move {
    std::string button, from, to, look;
  };
  const std::vector<Move> moves{{in("跳过配置", "Skip setup"), model, tools, "next"},
                                {in("上一步", "Back"), tools, model, "back"},
                                {in("跳过配置", "Skip setup"), model, tools, "next-again"}};
  for (const auto& move : moves) {
    SCOPED_TRACE(move.look);
    // The step area scrolled to its end, far from its top.
    ASSERT_EQ(session.execute("const main = document.querySelector('.onboarding-main'); main.scrollTop = main.scrollHeight;"
                              " return main.scrollTop > 0 && main.scrollTop + main.clientHeight >= main.scrollHeight - 1;"),
              true)
        << move.from << " does not scroll at this size";
    ASSERT_TRUE(click_button(session, move.button));
    ASSERT_TRUE(step_ready(move.to));
    EXPECT_EQ(session.execute("return document.querySelector('.onboarding-main').scrollTop;"), 0);
    session.screenshot("first-use-step-change-" + move.look + "-" + locale);
    EXPECT_EQ(audit_page(session, heading_and_buttons), json::array());
  }
}

INSTANTIATE_TEST_SUITE_P(Languages, FirstUseStepChange, ::testing::Values("en", "zh-CN"), [](const auto& info) {
  return info.param == "en" ? std::string("English") : std::string("Chinese");
});

// The catalogue at a host that never resolves, as on a machine without a network: the plug-in
// center tells the error in its panel, legible in every look.
TEST(FirstUsePages, ThePluginCenterTellsAnOfflineCatalogueLegibly) {
  DesktopSession session(
      SessionOptions{.environment = {"LANGUAGE=zh_CN", "LANG=C.UTF-8", "VLM_TEST_MANAGER_CATALOG=https://catalog.invalid"}});
  ASSERT_TRUE(click_button(session, "退出引导"));
  session.execute("localStorage.setItem('vlm.sidebar', 'open'); return true;");
  ASSERT_TRUE(load_page_again(session));
  ASSERT_TRUE(click_button(session, "插件中心"));
  ASSERT_TRUE(click_control(session, "tab", "云端插件"));
  ASSERT_TRUE(audit_in_every_look(session, "first-use-plugins-offline", [&](const std::string& locale) {
    return session.wait_until("return !!document.querySelector('.error-panel');", true, kPageWait) &&
           session.wait_until(has_button(in_locale(locale, "刷新云端目录", "Refresh cloud catalog")), true, kPageWait);
  }));
}

TEST(FirstUsePages, HoldAtBothWindowSizesInBothLanguagesAndThemes) {
  vlm::testing::TempDir games;
  const fs::path game_root = games.path() / "Library" / "Sample Game";
  write_file(game_root / "Game.exe", "MZ");
  write_file(game_root / "data" / "readme.txt", "first line\nsecond line\n");
  write_file(game_root / "data" / "ShaderCache.bin", "cache");
  write_file(game_root / "saves" / "slot1.sav", "save");

  ChatCompletionsFake fake;
  DesktopSession session(SessionOptions{.environment = {"LANGUAGE=zh_CN", "LANG=C.UTF-8"}});
  // What the user writes and the model answers here, shown as it is in every language.
  const std::vector<std::string> said = {"你好", "看看着色器缓存", "没有这个工具"};

  ASSERT_TRUE(click_button(session, "退出引导"));
  // The sidebar kept open, as after the user opened it on a narrow window.
  session.execute("localStorage.setItem('vlm.sidebar', 'open'); return true;");
  ASSERT_TRUE(load_page_again(session));

  // The Agent page with no model: the header's pill and the model button say so.
  ASSERT_TRUE(click_button(session, "Agent"));
  ASSERT_TRUE(session.wait_until(text_of(".status-pill"), "未配置模型", kPageWait));
  ASSERT_TRUE(session.wait_until(has_control("button", "本轮模型"), true, kPageWait));
  EXPECT_EQ(session.execute(text_of(".composer-choice[aria-label='本轮模型']")), "未配置模型");
  // Sent anyway, the message's turn fails with the reason, in the page's language.
  ASSERT_TRUE(type_text(session, "告诉 Agent 你想做什么", "你好"));
  ASSERT_TRUE(click_button(session, "发送消息"));
  ASSERT_TRUE(session.wait_until(text_of(".turn-error"), "无效输入: 请先在设置中选择模型", kPageWait));
  ASSERT_TRUE(session.wait_until(has_button("发送消息"), true, kPageWait));
  ASSERT_TRUE(audit_in_every_look(
      session, "first-use-agent-no-model",
      [&](const std::string& locale) {
        return session.wait_until(text_of(".status-pill"), in_locale(locale, "未配置模型", "No model is configured."),
                                  kPageWait) &&
               session.wait_until(
                   text_of(".composer-choice[aria-label='" + in_locale(locale, "本轮模型", "Model for this turn") + "']"),
                   in_locale(locale, "未配置模型", "No model is configured."), kPageWait) &&
               session.wait_until(
                   text_of(".turn-error"),
                   in_locale(locale, "无效输入: 请先在设置中选择模型", "Invalid input: Choose a model in Settings first."),
                   kPageWait);
      },
      AuditOptions{.given_values = said}));

  // With a model, a tool call with long lines: its step line and its arguments wrap in the column.
  json settings = ok_of(session.invoke("get_settings"));
  settings["base_url"] = fake.base_url();
  settings["model"] = "m";
  ASSERT_EQ(session.invoke("set_settings", {{"settings", settings}}), (json{{"ok", nullptr}}));
  // The page reads the settings it shows again when it loads.
  ASSERT_TRUE(load_page_again(session));
  ASSERT_TRUE(click_button(session, "Agent"));
  ASSERT_TRUE(session.wait_until(text_of(".status-pill"), "m", kPageWait));
  const std::string long_path = (game_root / "data" / std::string(120, 'x')).string() + "/ShaderCache.bin";
  ScriptedReply call;
  call.events = {ChatCompletionsFake::tool_call_event({ToolCallPiece{
                     0, "call_long", "inspect_every_shader_cache_folder_of_the_game", json{{"path", long_path}}.dump()}}),
                 ChatCompletionsFake::finish_event("tool_calls"), "[DONE]"};
  fake.push(call);
  fake.push(ChatCompletionsFake::text_reply({"没有这个工具"}));
  ASSERT_TRUE(click_button(session, "新建对话"));
  ASSERT_TRUE(type_text(session, "告诉 Agent 你想做什么", "看看着色器缓存"));
  ASSERT_TRUE(click_button(session, "发送消息"));
  ASSERT_TRUE(session.wait_until(has_text("没有这个工具"), true, kPageWait));
  ASSERT_TRUE(session.wait_until("return [...document.querySelectorAll('.tool-call')].map((d) => d.dataset.status);",
                                 json::array({"failed"}), kPageWait));
  ASSERT_TRUE(session.wait_until("return !!document.querySelector('.tool-call[open] .tool-call-json');", true, kPageWait));
  ASSERT_TRUE(session.wait_until(has_button("发送消息"), true, kPageWait));
  const AuditOptions transcript{.no_sideways_scroll = {".agent-transcript-area"}, .given_values = said};
  ASSERT_TRUE(audit_in_every_look(
      session, "first-use-agent-tool-call",
      [&](const std::string& locale) {
        return session.wait_until(has_text(in_locale(locale, "执行失败", "Execution failed")), true, kPageWait);
      },
      transcript));

  // A refusal with the service's answer of thousands of characters: its status and first lines,
  // the whole answer a click away in a box that scrolls.
  std::string refusal = R"({"error":{"type":"invalid_request_error","details":[)";
  for (int i = 0; i < 200; ++i)
    refusal += (i > 0 ? "," : "") + json("field " + std::to_string(i) + " is not allowed").dump();
  refusal += "]}}";
  fake.push(ChatCompletionsFake::error_reply(400, refusal));
  ASSERT_TRUE(click_button(session, "新建对话"));
  ASSERT_TRUE(type_text(session, "告诉 Agent 你想做什么", "你好"));
  ASSERT_TRUE(click_button(session, "发送消息"));
  // The shown part of the error, and a script returning whether it begins with `heading`.
  const std::string cut_error = "(document.querySelector('.turn-error-cut .turn-error')?.textContent ?? '')";
  const auto begins_with = [&](const std::string& heading) {
    return "return " + cut_error + ".startsWith(" + json(heading).dump() + ");";
  };
  ASSERT_TRUE(session.wait_until(begins_with("模型服务请求失败 (HTTP 400)"), true, kPageWait));
  EXPECT_LE(session.execute("return " + cut_error + ".length;").get<int>(), 700);
  ASSERT_TRUE(session.wait_until(
      "const d = document.querySelector('.turn-error-whole'); if (!d) return false; d.open = true; return true;", true,
      kPageWait));
  EXPECT_EQ(session.execute("return document.querySelector('.turn-error-whole pre').textContent.includes("
                            "'field 199 is not allowed');"),
            true);
  ASSERT_TRUE(session.wait_until(has_button("发送消息"), true, kPageWait));
  ASSERT_TRUE(audit_in_every_look(
      session, "first-use-agent-long-error",
      [&](const std::string& locale) {
        return session.wait_until(begins_with(in_locale(locale, "模型服务请求失败 (HTTP 400)",
                                                        "The model service refused the request (HTTP 400)")),
                                  true, kPageWait);
      },
      transcript));

  // The library with the game, and the game's edit dialog.
  const json game = session.invoke("register_game", {{"directory", game_root.string()}});
  ASSERT_TRUE(game.contains("ok")) << game;
  // Registered behind the page's back: the page lists it once it loads again.
  ASSERT_TRUE(load_page_again(session));
  ASSERT_TRUE(click_button(session, "游戏库"));
  ASSERT_TRUE(session.wait_until(has_text("Sample Game"), true, kPageWait));
  ASSERT_TRUE(audit_in_every_look(session, "first-use-library", [&](const std::string& locale) {
    return session.wait_until(has_text(in_locale(locale, "本机游戏", "Local Game")), true, kPageWait);
  }));
  ASSERT_TRUE(click_button(session, "更多操作"));
  ASSERT_TRUE(click_control(session, "menuitem", "编辑"));
  ASSERT_TRUE(session.wait_until(has_text("修改显示名称，或指定一个游戏启动程序。"), true, kPageWait));
  ASSERT_TRUE(audit_in_every_look(session, "first-use-edit-game", [&](const std::string& locale) {
    return session.wait_until(has_button(in_locale(locale, "选择", "Choose")), true, kPageWait);
  }));
  ASSERT_TRUE(click_in_dialog(session, "取消"));

  // The game's files: a folder opened and a file chosen.
  ASSERT_TRUE(session.wait_until(
      "const b = [...document.querySelectorAll('button.game-card-open')].find((e) => e.textContent.includes('Sample Game'));"
      " if (!b) return false; b.click(); return true;",
      true, kPageWait));
  ASSERT_TRUE(click_control(session, "tab", "文件"));
  ASSERT_TRUE(click_file_row(session, "data"));
  ASSERT_TRUE(click_file_row(session, "readme.txt"));
  ASSERT_TRUE(session.wait_until(has_text("second line"), true, kPageWait));
  ASSERT_TRUE(audit_in_every_look(session, "first-use-files", [&](const std::string& locale) {
    return session.wait_until(has_text(in_locale(locale, "文件预览", "File preview")), true, kPageWait);
  }));

  // Plan review of the file's way to the trash.
  ASSERT_TRUE(click_text_button(session, "移入回收站"));
  ASSERT_TRUE(session.wait_until("return document.querySelectorAll('[role=dialog]').length;", 1, kPageWait));
  ASSERT_TRUE(audit_in_every_look(session, "first-use-plan-review", [&](const std::string& locale) {
    return session.wait_until(has_button(in_locale(locale, "批准并执行", "Approve and run")), true, kPageWait);
  }));
  ASSERT_TRUE(click_in_dialog(session, "批准并执行"));
  ASSERT_TRUE(wait_for_notice(session, "文件事务已提交"));

  // Diagnostics: the user folder card, whose folder chooser is disabled without declared roots.
  ASSERT_TRUE(click_control(session, "tab", "诊断"));
  ASSERT_TRUE(session.wait_until(has_text("尚未运行诊断"), true, kPageWait));
  ASSERT_TRUE(audit_in_every_look(session, "first-use-diagnostics", [&](const std::string& locale) {
    return session.wait_until(has_text(in_locale(locale, "尚未运行诊断", "No diagnosis has run yet")), true, kPageWait);
  }));

  // The trash with the file in it.
  ASSERT_TRUE(click_button(session, "回收站"));
  ASSERT_TRUE(session.wait_until(has_text("readme.txt"), true, kPageWait));
  ASSERT_TRUE(audit_in_every_look(session, "first-use-trash", [&](const std::string& locale) {
    return session.wait_until(has_button(in_locale(locale, "清空回收站", "Empty Trash")), true, kPageWait);
  }));

  // A skill's text: its front matter is the skill's name and description, not a heading.
  ASSERT_TRUE(click_button(session, "设置"));
  ASSERT_TRUE(click_control(session, "tab", "Skills"));
  ASSERT_TRUE(click_button(session, "联网搜索"));
  ASSERT_TRUE(
      session.wait_until("return !!document.querySelector('[role=dialog] .skill-front-matter-name');", true, kPageWait));
  EXPECT_EQ(
      session.execute(
          "return [...document.querySelectorAll('[role=dialog] .markdown')].some((m) => /^(name|description):/m.test(m.innerText));"),
      false);
  ASSERT_TRUE(audit_in_every_look(session, "first-use-skill", [&](const std::string& locale) {
    return session.wait_until("return !!document.querySelector('[role=dialog] .skill-front-matter-description');", true,
                              kPageWait) &&
           session.wait_until(has_text(in_locale(locale, "联网搜索", "Web search")), true, kPageWait);
  }));
}

}  // namespace
}  // namespace vlm::e2e
