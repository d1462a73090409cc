// The first-run guide and the settings in the real window: a first start walks every onboarding
// step against the chat-completions fake (its model list and model catalog) and a Steam library
// below the session's home, and ends in the library; the model tab saves a changed default; a
// storage move from the guide restarts the program, which opens again at the model step on the
// new data root; and settings whose stored row is damaged are repaired from the form. Pictures of
// every step and of the model tab are taken in both languages and both themes.
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "support/desktop_session.hpp"
#include "fakes/chat_completions_fake.hpp"
#include "fakes/temp_dir.hpp"
#include "support/page_helpers.hpp"

namespace vlm::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using vlm::testing::ChatCompletionsFake;
using vlm::testing::ScriptedReply;

constexpr std::string_view kApiKey = "sk-e2e-7f3a9c";
constexpr std::string_view kGame = "Lantern Vale";

ScriptedReply json_document(std::string body) {
  ScriptedReply reply;
  reply.content_type = "application/json";
  reply.body = std::move(body);
  return reply;
}

// The service lists three models; the catalog knows the levels of one of them.
void serve_models(ChatCompletionsFake& fake) {
  fake.serve_document(
      "/v1/models",
      json_document(R"({"object":"list","data":[{"id":"lantern-large"},{"id":"lantern-mini"},{"id":"lantern-tiny"}]})"));
  const json catalog = {
      {"local",
       {{"api", fake.base_url()},
        {"models",
         {{"lantern-large",
           {{"reasoning_options", json::array({{{"type", "effort"}, {"values", {"low", "medium", "high"}}}})}}},
          {"lantern-mini", json::object()}}}}}};
  const std::string address = fake.catalog_address();
  fake.serve_document(address.substr(address.find("/llm-metadata")), json_document(catalog.dump()));
}

std::string env_value(const DesktopSession& session, const std::string& name) {
  for (const auto& entry : session.environment()) {
    if (entry.starts_with(name + "=")) return entry.substr(name.size() + 1);
  }
  return {};
}

// A Steam library in the place the scan looks first: one installed game.
fs::path write_steam_library(const fs::path& home) {
  const fs::path steamapps = home / ".steam" / "steam" / "steamapps";
  write_file(steamapps / "appmanifest_4012.acf",
             "\"AppState\"\n{\n\t\"appid\"\t\t\"4012\"\n\t\"name\"\t\t\"Lantern Vale\"\n"
             "\t\"installdir\"\t\t\"Lantern Vale\"\n\t\"StateFlags\"\t\t\"4\"\n}\n");
  const fs::path game = steamapps / "common" / std::string(kGame);
  write_file(game / "LanternVale.exe", "MZ");
  return game;
}

// The title of the onboarding step in progress.
const std::string kCurrentStep = "const s = document.querySelector('[aria-current=step]'); return s ? s.textContent : null;";

// Sets a field found by its element id the way typing reports it to the page.
bool set_field(DesktopSession& session, const std::string& id, const std::string& text) {
  return session.wait_until("const el = document.getElementById(" + json(id).dump() +
                                "); if (!el) return false; el.focus();"
                                " Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(el, " +
                                json(text).dump() + "); el.dispatchEvent(new Event('input', {bubbles: true})); return true;",
                            true, kPageWait);
}

// Chooses the option shown as `text` in the select with element id `id`.
bool choose_option(DesktopSession& session, const std::string& id, const std::string& text) {
  return session.wait_until(
      "const s = document.getElementById(" + json(id).dump() +
          "); if (!s) return false; const o = [...s.options].find((o) => o.text === " + json(text).dump() +
          "); if (!o) return false;"
          " Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, 'value').set.call(s, o.value);"
          " s.dispatchEvent(new Event('change', {bubbles: true})); return true;",
      true, kPageWait);
}

// The button named `name` in the topmost dialog, as the variable `b` (null when there is none).
std::string dialog_button(const std::string& name) {
  return "const dialogs = [...document.querySelectorAll('[role=dialog]')]; const top = dialogs[dialogs.length - 1];"
         " const b = top ? [...top.querySelectorAll('button')].find((b) => b.textContent.trim() === " +
         json(name).dump() + " && !b.disabled) : null;";
}

// Clicks a dialog button whose action ends the program: the click's own answer may never come
// back, so it is sent once after the button is there.
bool click_in_dialog_and_leave(DesktopSession& session, const std::string& name) {
  if (!session.wait_until(dialog_button(name) + " return !!b;", true, kPageWait)) return false;
  try {
    session.execute(dialog_button(name) + " b.click(); return true;");
  } catch (const std::exception&) {
    // The program went before it answered.
  }
  return true;
}

bool pictures(DesktopSession& session, const std::string& name, const std::string& zh, const std::string& en) {
  return screenshots_in_languages_and_themes(session, name, [&](const std::string& locale) {
    return session.wait_until(has_text(locale == "en" ? en : zh), true, kPageWait);
  });
}

TEST(SettingsAndOnboarding, AFirstStartWalksEveryStepIntoTheLibrary) {
  ChatCompletionsFake fake;
  serve_models(fake);
  DesktopSession session(
      SessionOptions{.environment = {"LANGUAGE=zh_CN", "LANG=C.UTF-8", "VLM_TEST_MODEL_CATALOG=" + fake.catalog_address()}});

  // Storage: the current data root is shown; nothing is moved.
  ASSERT_TRUE(session.wait_until(kCurrentStep, "设置数据存储目录", kPageWait));
  const json bootstrap = session.invoke("get_bootstrap_state");
  ASSERT_TRUE(bootstrap.contains("ok")) << bootstrap;
  EXPECT_EQ(bootstrap["ok"]["isFirstRun"], true);
  ASSERT_TRUE(session.wait_until(has_text(bootstrap["ok"]["dataRoot"].get<std::string>()), true, kPageWait));
  ASSERT_TRUE(pictures(session, "onboarding-storage", "当前存储目录", "Current storage folder"));
  ASSERT_TRUE(click_button(session, "下一步"));

  // The model service: the fake's list, two models added, the second made the default.
  ASSERT_TRUE(session.wait_until(kCurrentStep, "配置 AI 模型服务", kPageWait));
  ASSERT_TRUE(set_field(session, "model-base-url", fake.base_url()));
  ASSERT_TRUE(set_field(session, "model-api-key", std::string(kApiKey)));
  ASSERT_TRUE(click_button(session, "获取模型列表"));
  ASSERT_TRUE(session.wait_until(has_text("lantern-tiny"), true, kPageWait));
  ASSERT_TRUE(click_control(session, "checkbox", "lantern-large"));
  ASSERT_TRUE(click_control(session, "checkbox", "lantern-mini"));
  ASSERT_TRUE(click_button(session, "添加所选（2）"));
  ASSERT_TRUE(choose_option(session, "model-default", "lantern-mini"));
  // The catalog's levels of lantern-large show as a run.
  ASSERT_TRUE(session.wait_until(has_button("低 → 高"), true, kPageWait));
  ASSERT_TRUE(pictures(session, "onboarding-model", "默认权限策略", "Default permission policy"));
  ASSERT_TRUE(click_button(session, "保存并继续"));
  ASSERT_TRUE(wait_for_notice(session, "Agent 配置已保存"));
  const auto listed = fake.requests();
  ASSERT_FALSE(listed.empty());
  EXPECT_EQ(listed.front().path, "/v1/models");
  EXPECT_EQ(listed.front().headers.at("authorization"), "Bearer " + std::string(kApiKey));

  // Tools: the tool panel in its onboarding form. The built-in presets are listed (the program's
  // own server is not) and can be started, but there is no local tools card, no batch menu and
  // no edit button.
  ASSERT_TRUE(session.wait_until(kCurrentStep, "启用可用工具", kPageWait));
  ASSERT_TRUE(session.wait_until(has_button("启动 Marrowick"), true, kPageWait));
  ASSERT_TRUE(session.wait_until(has_button("全部启用"), true, kPageWait));
  EXPECT_EQ(
      session.execute(
          "return {"
          " panel: [...document.querySelectorAll('h2')].some((h) => h.textContent === '可用工具'),"
          " local: [...document.querySelectorAll('h2, h3')].some((h) => h.textContent === '本地工具'),"
          " menu: !!document.querySelector('[aria-label=\"选择批量操作\"]'),"
          " edit: [...document.querySelectorAll('button')].some((b) => (b.getAttribute('aria-label') || '').startsWith('编辑 ')),"
          " own: !!document.querySelector('[data-server-id=vlm_local]')};"),
      (json{{"panel", true}, {"local", false}, {"menu", false}, {"edit", false}, {"own", false}}));
  ASSERT_TRUE(pictures(session, "onboarding-tools", "选择 Agent 可以调用的 MCP 工具，或直接继续。",
                       "Choose the MCP tools the Agent may call, or just continue."));
  ASSERT_TRUE(click_button(session, "下一步"));

  // The scan finds the Steam game below the session's home; adding it registers it.
  ASSERT_TRUE(session.wait_until(kCurrentStep, "扫描游戏列表", kPageWait));
  const fs::path game = write_steam_library(env_value(session, "HOME"));
  ASSERT_TRUE(session.wait_until(has_button("稍后再扫"), true, kPageWait));
  ASSERT_TRUE(click_button(session, "扫描已安装游戏"));
  ASSERT_TRUE(session.wait_until(has_text(game.string()), true, kPageWait));
  ASSERT_TRUE(pictures(session, "onboarding-scan", "建议适配包", "Suggested adapter package"));
  ASSERT_TRUE(click_button(session, "添加"));
  ASSERT_TRUE(session.wait_until(has_button("管理中"), true, kPageWait));
  ASSERT_TRUE(click_button(session, "下一步"));

  // The summary, then the library.
  ASSERT_TRUE(session.wait_until(kCurrentStep, "完成", kPageWait));
  ASSERT_TRUE(session.wait_until(has_text("lantern-mini"), true, kPageWait));
  ASSERT_TRUE(session.wait_until(has_text("1 款游戏"), true, kPageWait));
  ASSERT_TRUE(pictures(session, "onboarding-done", "1 款游戏", "1 game"));
  ASSERT_TRUE(click_button(session, "完成并进入游戏库"));
  ASSERT_TRUE(session.wait_until(has_text(std::string(kGame)), true, kPageWait));
  ASSERT_TRUE(session.wait_until("return !document.querySelector('[aria-current=step]');", true, kPageWait));
  const json after = session.invoke("get_bootstrap_state");
  EXPECT_EQ(after["ok"]["onboardingCompleted"], true) << after;

  const json settings = session.invoke("get_settings");
  ASSERT_TRUE(settings.contains("ok")) << settings;
  EXPECT_EQ(settings["ok"]["api_key_ref"], "model.api_key");
  EXPECT_EQ(settings["ok"]["model"], "lantern-mini");
  EXPECT_EQ(settings["ok"]["base_url"], fake.base_url());
  EXPECT_EQ(
      settings["ok"]["models"],
      json::parse(R"([{"display_name":"lantern-large","id":"lantern-large","reasoning_levels":["low","medium","high"]},)"
                  R"({"display_name":"lantern-mini","id":"lantern-mini","reasoning_levels":[]}])"));
  EXPECT_EQ(
      session.execute("return document.documentElement.outerHTML.includes(" + json(std::string(kApiKey)).dump() + ");"),
      false);

  // Settings → AI and models: a changed default is saved.
  ASSERT_TRUE(click_button(session, "设置"));
  ASSERT_TRUE(click_control(session, "tab", "AI 与模型"));
  ASSERT_TRUE(session.wait_until(has_text("模型服务"), true, kPageWait));
  ASSERT_TRUE(session.wait_until(has_control("textbox", "实际请求模型"), true, kPageWait));
  ASSERT_TRUE(screenshots_in_languages_and_themes(session, "settings-model", [&](const std::string& locale) {
    // English once: the page's title reads "Settings".
    return session.wait_until(has_text(locale == "en" ? "Settings" : "设置"), true, kPageWait) &&
           session.wait_until(has_text(locale == "en" ? "Model service" : "模型服务"), true, kPageWait);
  }));
  ASSERT_TRUE(choose_option(session, "model-default", "lantern-large"));
  ASSERT_TRUE(click_button(session, "保存设置"));
  ASSERT_TRUE(wait_for_notice(session, "模型设置已保存"));
  EXPECT_EQ(session.invoke("get_settings")["ok"]["model"], "lantern-large");
}

// The pending move the program recorded, read from its storage-location database.
TEST(SettingsAndOnboarding, AMoveFromTheGuideRestartsAtTheModelStepOnTheNewRoot) {
  vlm::testing::TempDir work;
  const fs::path parent = work.path() / "Big Disk";
  fs::create_directories(parent);
  const fs::path answers = work.path() / "dialog";
  write_file(answers / "answers.json", json::array({parent.string()}).dump());
  DesktopSession session(SessionOptions{.environment = {"LANGUAGE=zh_CN", "LANG=C.UTF-8", "VLM_TEST_RESTART_EXITS=1",
                                                        "VLM_TEST_DIALOG_ANSWERS=" + answers.string()}});
  ASSERT_TRUE(session.wait_until(kCurrentStep, "设置数据存储目录", kPageWait));
  const json before = session.invoke("get_bootstrap_state");
  ASSERT_TRUE(before.contains("ok")) << before;

  ASSERT_TRUE(click_button(session, "更改存储目录"));
  const fs::path target = fs::canonical(parent) / "Velmora";
  ASSERT_TRUE(session.wait_until(has_text(target.string()), true, kPageWait));
  ASSERT_TRUE(pictures(session, "onboarding-move", "迁移并重启", "Move and restart"));
  ASSERT_TRUE(click_in_dialog_and_leave(session, "迁移并重启"));
  // The program ends by itself once the move is recorded.
  ASSERT_TRUE(session.wait_for_program_end(kPageWait));
  EXPECT_FALSE(fs::exists(target));

  session.restart();
  // Once in a loaded suite run the new start did not show this step: what it showed instead and
  // the start's state tell why.
  ASSERT_TRUE(session.wait_until(kCurrentStep, "配置 AI 模型服务", kPageWait))
      << "step shown: " << session.execute(kCurrentStep).dump()
      << "\nbootstrap state: " << session.invoke("get_bootstrap_state").dump();
  const json after = session.invoke("get_bootstrap_state");
  ASSERT_TRUE(after.contains("ok")) << after;
  EXPECT_EQ(after["ok"]["dataRoot"], target.string());
  EXPECT_NE(after["ok"]["dataRoot"], before["ok"]["dataRoot"]);
  EXPECT_EQ(after["ok"]["storageMigrationError"], nullptr);
  EXPECT_TRUE(fs::exists(target / "manager.db"));
}

// Writes a settings row the program can no longer read.
void damage_setting(const fs::path& db_path, const std::string& key, const std::string& value) {
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(db_path.c_str(), &raw), SQLITE_OK);
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(raw, &sqlite3_close);
  sqlite3_busy_timeout(db.get(), 10000);
  sqlite3_stmt* raw_stmt = nullptr;
  ASSERT_EQ(
      sqlite3_prepare_v2(db.get(), "INSERT OR REPLACE INTO settings(key, value) VALUES (?1, ?2)", -1, &raw_stmt, nullptr),
      SQLITE_OK);
  std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> stmt(raw_stmt, &sqlite3_finalize);
  sqlite3_bind_text(stmt.get(), 1, key.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(stmt.get(), 2, value.c_str(), -1, SQLITE_TRANSIENT);
  ASSERT_EQ(sqlite3_step(stmt.get()), SQLITE_DONE) << sqlite3_errmsg(db.get());
}

TEST(SettingsAndOnboarding, ADamagedSettingsRowIsRepairedFromTheForm) {
  ChatCompletionsFake fake;
  DesktopSession session(SessionOptions{.environment = {"LANGUAGE=zh_CN", "LANG=C.UTF-8"}});
  ASSERT_TRUE(click_button(session, "退出引导"));
  const json bootstrap = session.invoke("get_bootstrap_state");
  ASSERT_EQ(bootstrap["ok"]["onboardingCompleted"], true) << bootstrap;
  damage_setting(fs::path(bootstrap["ok"]["dataRoot"].get<std::string>()) / "manager.db", "models", "{\"not\": \"a list\"}");
  const json broken = session.invoke("get_settings");
  ASSERT_TRUE(broken.contains("error")) << broken;

  ASSERT_TRUE(click_button(session, "设置"));
  ASSERT_TRUE(click_control(session, "tab", "AI 与模型"));
  ASSERT_TRUE(session.wait_until(has_text("settings `models`"), true, kPageWait));
  ASSERT_TRUE(click_button(session, "从空白设置开始"));
  ASSERT_TRUE(click_button(session, "确认从空白开始"));
  ASSERT_TRUE(set_field(session, "model-base-url", fake.base_url()));
  ASSERT_TRUE(click_button(session, "手动添加"));
  ASSERT_TRUE(type_text(session, "实际请求模型", "repaired-model"));
  ASSERT_TRUE(click_button(session, "保存设置"));
  ASSERT_TRUE(wait_for_notice(session, "模型设置已保存"));

  const json repaired = session.invoke("get_settings");
  ASSERT_TRUE(repaired.contains("ok")) << repaired;
  EXPECT_EQ(repaired["ok"]["model"], "repaired-model");
  EXPECT_EQ(repaired["ok"]["models"],
            json::parse(R"([{"display_name":"repaired-model","id":"repaired-model","reasoning_levels":[]}])"));
  // The onboarding flag was kept from the bootstrap record, so the guide does not come back.
  EXPECT_EQ(repaired["ok"]["onboarding_completed"], true);
  EXPECT_EQ(session.invoke("get_bootstrap_state")["ok"]["onboardingCompleted"], true);
}

}  // namespace
}  // namespace vlm::e2e
