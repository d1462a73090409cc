// The plug-in center in the real window: a draft of the sample adapter written, reviewed,
// validated and installed; the package switched off and on; a second draft deleted into the
// trash; the installed package bound to a game from the library's adapter dialog; a plug-in
// installed from the catalog fake; adapter package publications an earlier run left behind,
// listed and one settled against the maker platform fake; and an installed package published as
// a manager plug-in, its listing written by the chat-completions fake and sent once to the maker
// platform fake. Pictures of the tabs and dialogs are taken in both languages and both themes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "support/desktop_session.hpp"
#include "fakes/catalog_fake.hpp"
#include "fakes/chat_completions_fake.hpp"
#include "fakes/maker_platform_fake.hpp"
#include "fakes/maker_platform_replies.hpp"
#include "fakes/temp_dir.hpp"
#include "games/plugin_publish_records/publication_rows.hpp"
#include "support/page_helpers.hpp"
#include "storage/db/connection.hpp"

namespace vlm::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using vlm::testing::CatalogFake;
using vlm::testing::ChatCompletionsFake;
using vlm::testing::kDemoListingTitle;
using vlm::testing::listing_reply;
using vlm::testing::MakerPlatformFake;

const fs::path kFixtures = fs::path(VLM_E2E_FIXTURES_DIR);
const std::string kSkill =
    "---\nname: sample-game\ndescription: How mods for Sample Game are laid out and installed.\n---\n\n"
    "# Sample Game\n\nPak mods go into the game folder.\n";

// The text of the table row that holds `text`, or null.
std::string row_text(const std::string& text) {
  return "const row = [...document.querySelectorAll('tbody tr')].find((r) => r.textContent.includes(" + json(text).dump() +
         ")); return row ? row.textContent : null;";
}

std::string row_has(const std::string& row, const std::vector<std::string>& words) {
  std::string checks;
  for (const auto& word : words) checks += " && row.textContent.includes(" + json(word).dump() + ")";
  return "const row = [...document.querySelectorAll('tbody tr')].find((r) => r.textContent.includes(" + json(row).dump() +
         ")); return !!row" + checks + ";";
}

// Clicks the button named `name` in the table row that holds `text`.
bool click_in_row(DesktopSession& session, const std::string& text, const std::string& name) {
  return session.wait_until(
      "const row = [...document.querySelectorAll('tbody tr')].find((r) => r.textContent.includes(" + json(text).dump() +
          ")); if (!row) return false; const b = [...row.querySelectorAll('button')].find((b) => b.textContent.trim() === " +
          json(name).dump() + " && !b.disabled); if (!b) return false; b.click(); return true;",
      true, kPageWait);
}

std::string switch_state(const std::string& name) {
  return "const s = [...document.querySelectorAll('[role=switch]')].find((e) => e.getAttribute('aria-label') === " +
         json(name).dump() + "); return s ? s.getAttribute('aria-checked') : null;";
}

json plugin_named(DesktopSession& session, const std::string& slug) {
  for (const auto& plugin : ok_of(session.invoke("list_plugins"))) {
    if (plugin["slug"] == slug) return plugin;
  }
  return nullptr;
}

TEST(PluginCenter, DraftValidateInstallToggleDeleteBindAndInstallFromCatalog) {
  CatalogFake catalog;
  catalog.set_games(read_file(kFixtures / "catalog" / "games.json"));
  catalog.set_release("70", read_file(kFixtures / "plugins" / "demo-game" / "adapter.json"),
                      read_file(kFixtures / "plugins" / "demo-game" / "SKILL.md"));
  catalog.start();

  vlm::testing::TempDir work;
  const fs::path game_root = work.path() / "Sample Game";
  write_file(game_root / "Game.exe", "MZ sample");
  fs::create_directories(game_root / "Data");
  const std::string adapter_json = read_file(kFixtures / "adapters" / "sample-game.json");

  DesktopSession session(
      SessionOptions{.environment = {"LANGUAGE=zh_CN", "LANG=C.UTF-8",
                                     "VLM_TEST_MANAGER_CATALOG=https://127.0.0.1:" + std::to_string(catalog.port()),
                                     "VLM_TEST_CA_BUNDLE=" + catalog.ca_bundle()}});
  ASSERT_TRUE(click_button(session, "退出引导"));
  ASSERT_TRUE(click_button(session, "插件中心"));
  ASSERT_TRUE(session.wait_until(has_text("暂无已安装适配包"), true, kPageWait));

  // A new draft of the sample adapter, written through plan review.
  ASSERT_TRUE(click_button(session, "新建草稿"));
  ASSERT_TRUE(type_text(session, "Slug", "sample-game"));
  ASSERT_TRUE(type_text(session, "adapter.json", adapter_json));
  ASSERT_TRUE(type_text(session, "SKILL.md", kSkill));
  ASSERT_TRUE(screenshots_in_languages_and_themes(session, "plugins-draft-dialog", [&](const std::string& locale) {
    return session.wait_until(has_button(locale == "en" ? "Preview saving the draft" : "预览保存草稿"), true, kPageWait);
  }));
  ASSERT_TRUE(click_in_dialog(session, "预览保存草稿"));
  ASSERT_TRUE(session.wait_until(has_text("写入声明式插件草稿 sample-game"), true, kPageWait));
  ASSERT_TRUE(click_in_dialog(session, "批准并执行"));
  ASSERT_TRUE(session.wait_until(
      "const t = [...document.querySelectorAll('[role=tab]')].find((e) => e.getAttribute('aria-selected') === 'true');"
      " return t ? t.textContent.trim() : null;",
      "草稿 1", kPageWait));
  ASSERT_TRUE(session.wait_until(row_has("sample-game", {"txn_"}), true, kPageWait));
  ASSERT_TRUE(screenshots_in_languages_and_themes(session, "plugins-drafts", [&](const std::string& locale) {
    return session.wait_until(has_text(locale == "en" ? "Validate" : "验证"), true, kPageWait);
  }));

  // Validated, then installed through plan review.
  ASSERT_TRUE(click_in_row(session, "sample-game", "验证"));
  ASSERT_TRUE(session.wait_until(has_text("验证通过"), true, kPageWait));
  EXPECT_TRUE(session.wait_until(has_text("Data mod (data-mod)"), true, kPageWait));
  ASSERT_TRUE(screenshots_in_languages_and_themes(session, "plugins-validation", [&](const std::string& locale) {
    return session.wait_until(has_text(locale == "en" ? "Validation passed" : "验证通过"), true, kPageWait);
  }));
  ASSERT_TRUE(click_in_dialog(session, "安装预览"));
  ASSERT_TRUE(session.wait_until(has_text("确认文件变更"), true, kPageWait));
  ASSERT_TRUE(click_in_dialog(session, "批准并执行"));
  ASSERT_TRUE(session.wait_until(has_text("确认文件变更"), false, kPageWait));
  ASSERT_TRUE(click_control(session, "tab", "已安装"));
  ASSERT_TRUE(session.wait_until(row_has("Sample Game Adapter", {"已验证", "已启用", "1.2.0"}), true, kPageWait))
      << session.execute(row_text("Sample Game Adapter"));

  // The detail panel's switch turns the package off and on.
  ASSERT_TRUE(click_button(session, "Sample Game Adapter"));
  ASSERT_TRUE(session.wait_until(switch_state("启用适配包"), "true", kPageWait));
  ASSERT_TRUE(screenshots_in_languages_and_themes(session, "plugins-installed-detail", [&](const std::string& locale) {
    return session.wait_until(has_text(locale == "en" ? "Enable adapter package" : "启用适配包"), true, kPageWait) &&
           session.wait_until("return document.querySelector('.page-title')?.textContent",
                              locale == "en" ? "Plugins" : "插件中心", kPageWait);
  }));
  ASSERT_TRUE(click_control(session, "switch", "启用适配包"));
  ASSERT_TRUE(session.wait_until(switch_state("启用适配包"), "false", kPageWait));
  ASSERT_TRUE(session.wait_until(row_has("Sample Game Adapter", {"已停用"}), true, kPageWait));
  EXPECT_EQ(plugin_named(session, "sample-game")["enabled"], false);
  ASSERT_TRUE(click_control(session, "switch", "启用适配包"));
  ASSERT_TRUE(session.wait_until(switch_state("启用适配包"), "true", kPageWait));
  EXPECT_EQ(plugin_named(session, "sample-game")["enabled"], true);

  // The game the package is bound to later from the library, registered (which binds the matching
  // package at once) and unbound again before any page has read the games.
  const json game = ok_of(session.invoke("register_game", {{"directory", game_root.string()}}));
  ASSERT_TRUE(game.contains("id")) << game;
  ASSERT_TRUE(ok_of(session.invoke("remove_game_adapter", {{"id", game["id"]}}))["adapterSlug"].is_null());

  // A second draft, deleted into the trash.
  const json second = ok_of(session.invoke(
      "write_plugin_draft", {{"slug", "second-draft"}, {"adapterJson", adapter_json}, {"skillMarkdown", kSkill}}));
  ok_of(session.invoke("apply_plan", {{"planId", second["plan"]["id"]}}));
  ASSERT_TRUE(click_button(session, "刷新适配包"));
  ASSERT_TRUE(click_control(session, "tab", "草稿 2"));
  ASSERT_TRUE(click_in_row(session, "second-draft", "删除"));
  ASSERT_TRUE(session.wait_until(has_text("删除草稿？"), true, kPageWait));
  ASSERT_TRUE(click_in_dialog(session, "删除草稿"));
  ASSERT_TRUE(wait_for_notice(session, "草稿已移入回收站"));
  ASSERT_TRUE(session.wait_until(row_text("second-draft"), nullptr, kPageWait));
  ASSERT_TRUE(click_button(session, "回收站"));
  const std::string second_id = second["draft"]["id"];
  ASSERT_TRUE(session.wait_until(has_text("删除插件草稿 " + second_id), true, kPageWait));

  // The installed package is offered in the library's adapter dialog and binds the game.
  ASSERT_TRUE(click_button(session, "游戏库"));
  ASSERT_TRUE(click_button(session, "更多操作"));
  ASSERT_TRUE(click_control(session, "menuitem", "选择适配包"));
  ASSERT_TRUE(session.wait_until(
      "return [...document.querySelectorAll('#adapter-select option')].map((o) => o.textContent).includes('Sample Game Adapter · sample-game');",
      true, kPageWait));
  ASSERT_TRUE(session.wait_until(
      "const s = document.getElementById('adapter-select'); if (!s) return false;"
      " const setter = Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, 'value').set;"
      " setter.call(s, 'sample-game'); s.dispatchEvent(new Event('change', {bubbles: true})); return s.value === 'sample-game';",
      true, kPageWait));
  ASSERT_TRUE(click_in_dialog(session, "应用适配包"));
  ASSERT_TRUE(wait_for_notice(session, "已应用游戏适配包"));
  EXPECT_EQ(ok_of(session.invoke("get_game", {{"id", game["id"]}}))["adapterSlug"], "sample-game");

  // A plug-in from the catalog fake, installed from its card.
  ASSERT_TRUE(click_button(session, "插件中心"));
  ASSERT_TRUE(click_control(session, "tab", "云端插件"));
  ASSERT_TRUE(session.wait_until(has_text("Demo Game Adapter"), true, kPageWait));
  ASSERT_TRUE(screenshots_in_languages_and_themes(session, "plugins-catalog", [&](const std::string& locale) {
    return session.wait_until(has_button(locale == "en" ? "Refresh cloud catalog" : "刷新云端目录"), true, kPageWait) &&
           session.wait_until(has_text("Demo Game Adapter"), true, kPageWait);
  }));
  ASSERT_TRUE(click_button(session, "查看详情"));
  ASSERT_TRUE(session.wait_until(has_text("adapter.json 原文"), true, kPageWait));
  ASSERT_TRUE(screenshots_in_languages_and_themes(session, "plugins-catalog-detail", [&](const std::string& locale) {
    return session.wait_until(has_button(locale == "en" ? "Back to catalog" : "返回目录"), true, kPageWait);
  }));
  ASSERT_TRUE(click_button(session, "返回目录"));
  ASSERT_TRUE(click_button(session, "安装"));
  ASSERT_TRUE(wait_for_notice(session, "已安装「Demo Game Adapter」"));
  ASSERT_TRUE(click_control(session, "tab", "已安装"));
  ASSERT_TRUE(session.wait_until(row_has("Demo Game Adapter", {"云端插件"}), true, kPageWait))
      << session.execute(row_text("Demo Game Adapter"));
  EXPECT_FALSE(plugin_named(session, "demo-game").is_null());

  // The records tab, as it reads before any publication.
  ASSERT_TRUE(click_control(session, "tab", "发布记录"));
  ASSERT_TRUE(screenshots_in_languages_and_themes(session, "plugins-publications", [&](const std::string& locale) {
    return session.wait_until(has_text(locale == "en" ? "Adapter package publications" : "适配包发布记录"), true, kPageWait);
  }));
}

const std::string kPlatformKey = "mk_live_0123456789abcdef";
// The credential reference of the maker platform's API key.
const std::string kPlatformKeyRef = "mcp.marrowick_http.api_key";
// The platform's MCP endpoint, which the program reaches at the fake.
const std::string kPlatformMcpUrl = "https://www.marrowick.com/api/v1/mcp";

// Writes `row` into the running program's manager.db, as an earlier version of the program left
// it (the program itself starts no adapter package publication).
// A Chinese start-up that reaches the platform fake for the maker platform.
SessionOptions platform_session(MakerPlatformFake& platform) {
  return SessionOptions{.environment = {"LANGUAGE=zh_CN", "LANG=C.UTF-8",
                                        "VLM_TEST_MAKER_PLATFORM=https://127.0.0.1:" + std::to_string(platform.port()),
                                        "VLM_TEST_CA_BUNDLE=" + platform.ca_bundle()}};
}

// The session's manager.db.
fs::path manager_db_of(DesktopSession& session) {
  const json bootstrap = ok_of(session.invoke("get_bootstrap_state"));
  return fs::path(bootstrap["dataRoot"].get<std::string>()) / "manager.db";
}

void seed_publication(const fs::path& db_path, const plugin_publish::testing::PublicationRow& row) {
  auto conn = db::Connection::open(db_path, {.create = false});
  ASSERT_TRUE(conn) << conn.error().display();
  ASSERT_TRUE(conn->update_pragma("busy_timeout", std::int64_t{10000}));
  plugin_publish::testing::insert_publication(*conn, row);
}

TEST(PluginCenter, LegacyPublicationsLeftByAnEarlierRunAreListedAndOneIsSettledAgainstThePlatform) {
  using plugin_publish::testing::demo_preview;
  using plugin_publish::testing::publication_id;
  using plugin_publish::testing::PublicationRow;
  MakerPlatformFake platform(kPlatformKey);
  DesktopSession session(platform_session(platform));
  ASSERT_TRUE(click_button(session, "退出引导"));
  const fs::path db_path = manager_db_of(session);

  // One publication whose completing request was still out when that run stopped, and one that
  // was prepared but never agreed to.
  const auto uploading = demo_preview("Demo Game Adapter");
  const std::string uploading_id = publication_id(1);
  seed_publication(db_path, PublicationRow{.id = uploading_id,
                                           .preview = uploading,
                                           .state = "pending",
                                           .phase = "completeUploadPending",
                                           .last_step = "completeUpload",
                                           .file_id = 3});
  seed_publication(db_path, PublicationRow{.id = publication_id(2),
                                           .preview = demo_preview("Demo Game Adapter Preview"),
                                           .approved = false,
                                           .updated_at = "2026-11-20T08:00:00.000Z"});
  ok_of(session.invoke("set_secret", {{"key", kPlatformKeyRef}, {"value", kPlatformKey}}));
  platform.answer("get_upload_status", plugin_publish::testing::upload_status(uploading, 3).dump());

  // The next start marks the one whose request was out as unknown.
  session.restart();
  EXPECT_EQ(ok_of(session.invoke("get_plugin_publication", {{"id", uploading_id}}))["state"], "unknown");
  ASSERT_TRUE(click_button(session, "插件中心"));
  ASSERT_TRUE(click_control(session, "tab", "发布记录"));
  ASSERT_TRUE(session.wait_until(row_has("Demo Game Adapter 1.0.0", {"旧版作品", "未能确认发布", "文件 3 / 作品 —"}), true,
                                 kPageWait))
      << session.execute(row_text("Demo Game Adapter 1.0.0"));
  ASSERT_TRUE(session.wait_until(row_has("Demo Game Adapter Preview", {"待确认", "文件 — / 作品 —"}), true, kPageWait))
      << session.execute(row_text("Demo Game Adapter Preview"));
  ASSERT_TRUE(screenshots_in_languages_and_themes(session, "plugins-publications-legacy", [&](const std::string& locale) {
    return session.wait_until(has_text(locale == "en" ? "Publication not confirmed" : "未能确认发布"), true, kPageWait);
  }));

  // Its dialog says the platform may have it and offers to check; nothing was asked yet.
  ASSERT_TRUE(click_in_row(session, "Demo Game Adapter 1.0.0", "查看"));
  ASSERT_TRUE(session.wait_until(has_text("旧版作品发布记录"), true, kPageWait));
  ASSERT_TRUE(session.wait_until(has_text("远端可能已经收到本次发布，请先核对结果。"), true, kPageWait));
  EXPECT_TRUE(session.wait_until(has_text(uploading.package.archive_sha256), true, kPageWait));
  EXPECT_TRUE(platform.calls().empty());
  ASSERT_TRUE(screenshots_in_languages_and_themes(session, "plugins-record-dialog", [&](const std::string& locale) {
    return session.wait_until(has_button(locale == "en" ? "Check remote status" : "核对远端状态"), true, kPageWait);
  }));

  // The platform shows the upload finished and cleared: the record moves on to "file ready".
  ASSERT_TRUE(click_in_dialog(session, "核对远端状态"));
  ASSERT_TRUE(session.wait_until(has_text("已核实远端状态"), true, kPageWait))
      << session.execute("return [...document.querySelectorAll('[role=dialog]')].pop()?.innerText ?? null;");
  ASSERT_TRUE(session.wait_until(
      "const d = [...document.querySelectorAll('[role=dialog]')].pop(); return !!d && d.textContent.includes('文件已就绪');",
      true, kPageWait));
  const auto calls = platform.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].tool, "get_upload_status");
  EXPECT_EQ(json::parse(calls[0].arguments_json), json({{"file_id", 3}}));
  EXPECT_EQ(calls[0].authorization, "Bearer " + kPlatformKey);
  EXPECT_TRUE(platform.uploads().empty());
  const json stored = ok_of(session.invoke("get_plugin_publication", {{"id", uploading_id}}));
  EXPECT_EQ(stored["state"], "intended");
  EXPECT_EQ(stored["phase"], "uploadReady");
  EXPECT_EQ(stored["fileId"], 3);
  // Settled, it is no longer offered for checking.
  EXPECT_TRUE(session.wait_until(has_button("核对远端状态"), false, kPageWait));
  ASSERT_TRUE(close_dialog(session));
  ASSERT_TRUE(session.wait_until(row_has("Demo Game Adapter 1.0.0", {"文件已就绪"}), true, kPageWait))
      << session.execute(row_text("Demo Game Adapter 1.0.0"));
}

// The topmost dialog's text, for failure messages.
const std::string kDialogText = "return [...document.querySelectorAll('[role=dialog]')].pop()?.innerText ?? null;";

std::string dialog_has(const std::string& text) {
  return "const d = [...document.querySelectorAll('[role=dialog]')].pop(); return !!d && d.textContent.includes(" +
         json(text).dump() + ");";
}

// How many calls of `tool` reached the platform fake.
std::size_t calls_of(const MakerPlatformFake& platform, const std::string& tool) {
  std::size_t count = 0;
  for (const auto& call : platform.calls()) count += call.tool == tool ? 1 : 0;
  return count;
}

TEST(PluginCenter, AnInstalledPackageIsPublishedOnceAsAManagerPluginAndListedAsPublished) {
  const fs::path demo = kFixtures / "plugins" / "demo-game";
  MakerPlatformFake platform(kPlatformKey);
  platform.answer("list_my_manager_plugins", json{{"items", json::array()}}.dump());
  ChatCompletionsFake model;
  model.push(ChatCompletionsFake::text_reply({listing_reply()}));

  DesktopSession session(platform_session(platform));
  ASSERT_TRUE(click_button(session, "退出引导"));
  const fs::path db_path = manager_db_of(session);
  json settings = ok_of(session.invoke("get_settings"));
  settings["base_url"] = model.base_url();
  settings["model"] = "writer";
  ok_of(session.invoke("set_settings", {{"settings", settings}}));
  ok_of(session.invoke("set_secret", {{"key", kPlatformKeyRef}, {"value", kPlatformKey}}));

  // The demo package, written as a draft and installed the way the first scene does it by hand.
  const json written = ok_of(session.invoke("write_plugin_draft", {{"slug", "demo-game"},
                                                                   {"adapterJson", read_file(demo / "adapter.json")},
                                                                   {"skillMarkdown", read_file(demo / "SKILL.md")}}));
  ok_of(session.invoke("apply_plan", {{"planId", written["plan"]["id"]}}));
  const json install = ok_of(session.invoke("install_plugin", {{"draftId", written["draft"]["id"]}}));
  ok_of(session.invoke("apply_plan", {{"planId", install["plan"]["id"]}}));

  // "发布插件" in the installed package's detail panel prepares the publication: the platform is
  // asked for the account's plug-ins, the model writes the listing, the record dialog opens.
  ASSERT_TRUE(click_button(session, "插件中心"));
  // Installed behind the page's back: the page may have read the list before.
  ASSERT_TRUE(click_button(session, "刷新适配包"));
  ASSERT_TRUE(session.wait_until(row_has("Demo Game Adapter", {"已验证", "已启用"}), true, kPageWait))
      << session.execute(row_text("Demo Game Adapter"));
  ASSERT_TRUE(click_button(session, "Demo Game Adapter"));
  ASSERT_TRUE(click_button(session, "发布插件"));
  ASSERT_TRUE(session.wait_until(has_button("发布"), true, kPageWait)) << session.execute(kDialogText);
  EXPECT_TRUE(session.wait_until(dialog_has(kDemoListingTitle), true, kPageWait));
  EXPECT_TRUE(session.wait_until(dialog_has("首次发布"), true, kPageWait));
  EXPECT_TRUE(session.wait_until(dialog_has("待确认"), true, kPageWait));
  // The description reads as the model wrote it, line breaks and all.
  EXPECT_TRUE(session.wait_until(
      "const d = [...document.querySelectorAll('[role=dialog] .publication-description')].pop(); return d ? d.innerText : null;",
      "## 介绍\n\n支持 `pak` 模组。", kPageWait));
  ASSERT_EQ(model.chat_requests().size(), 1u);
  ASSERT_EQ(platform.calls().size(), 1u);
  EXPECT_EQ(platform.calls()[0].tool, "list_my_manager_plugins");
  EXPECT_EQ(platform.calls()[0].authorization, "Bearer " + kPlatformKey);

  const json records = ok_of(session.invoke("list_manager_publications"));
  ASSERT_EQ(records.size(), 1u) << records;
  const json record = records[0];
  const std::string id = record["id"];
  EXPECT_EQ(record["state"], "intended");
  EXPECT_EQ(record["preview"]["source"]["kind"], "installed");
  EXPECT_EQ(record["preview"]["source"]["slug"], "demo-game");
  ASSERT_TRUE(screenshots_in_languages_and_themes(session, "plugins-manager-record-dialog", [&](const std::string& locale) {
    return session.wait_until(has_button(locale == "en" ? "Publish" : "发布"), true, kPageWait) &&
           session.wait_until(dialog_has(locale == "en" ? "First release" : "首次发布"), true, kPageWait);
  }));

  // The platform's receipt names the plug-in exactly as it was sent.
  platform.answer("publish_manager_plugin", json{{"plugin",
                                                  {{"id", 11},
                                                   {"releaseId", 21},
                                                   {"slug", "demo-game"},
                                                   {"version", record["preview"]["version"]},
                                                   {"tags", record["preview"]["tags"]},
                                                   {"hidden", false},
                                                   {"name", kDemoListingTitle},
                                                   {"reason", ""}}}}
                                                .dump());
  // The platform closes the connection that the dialog's session left idle, as its server's idle
  // limit would, at the worst moment: once the click's first request (the session's initialize)
  // has been handed that connection and before anything of it goes out.
  ok_of(session.invoke("test_hold_kept_send", {{"url_prefix", kPlatformMcpUrl}}));
  ASSERT_TRUE(click_in_dialog(session, "发布"));
  EXPECT_EQ(ok_of(session.invoke("test_await_held_kept_send"))["url"], kPlatformMcpUrl);
  EXPECT_GE(platform.close_idle_connections(), 1);
  ok_of(session.invoke("test_release_kept_send"));
  ASSERT_TRUE(session.wait_until(dialog_has("发布成功"), true, kPageWait)) << session.execute(kDialogText);
  EXPECT_TRUE(session.wait_until(has_button("发布"), false, kPageWait));
  ASSERT_TRUE(
      screenshots_in_languages_and_themes(session, "plugins-manager-record-published", [&](const std::string& locale) {
        return session.wait_until(dialog_has(locale == "en" ? "Published successfully" : "发布成功"), true, kPageWait);
      }));

  // Sent once, with the key, carrying the files the dialog showed; stored as completed.
  ASSERT_EQ(calls_of(platform, "publish_manager_plugin"), 1u);
  const auto published = platform.calls().back();
  ASSERT_EQ(published.tool, "publish_manager_plugin");
  EXPECT_EQ(published.authorization, "Bearer " + kPlatformKey);
  const json sent = json::parse(published.arguments_json);
  EXPECT_EQ(sent["adapter"], record["preview"]["files"][0]["text"]);
  EXPECT_EQ(sent["skill"], record["preview"]["files"][1]["text"]);
  EXPECT_EQ(sent["tags"], record["preview"]["tags"]);
  {
    auto conn = db::Connection::open(db_path, {.create = false});
    ASSERT_TRUE(conn) << conn.error().display();
    ASSERT_TRUE(conn->update_pragma("busy_timeout", std::int64_t{10000}));
    auto state = conn->query_scalar<std::string>("SELECT state FROM manager_publications WHERE id=?1", {id});
    ASSERT_TRUE(state) << state.error().display();
    EXPECT_EQ(*state, "completed");
    auto count = conn->query_scalar<std::int64_t>("SELECT COUNT(*) FROM manager_publications");
    ASSERT_TRUE(count) << count.error().display();
    EXPECT_EQ(*count, 1);
  }

  // The records tab lists it as published, with the platform's plug-in and release ids.
  ASSERT_TRUE(close_dialog(session));
  ASSERT_TRUE(click_control(session, "tab", "发布记录"));
  ASSERT_TRUE(session.wait_until(
      row_has("demo-game " + record["preview"]["version"].get<std::string>(), {"首次发布", "发布成功", "插件 11 / 版本 21"}),
      true, kPageWait))
      << session.execute(row_text("demo-game"));
  ASSERT_TRUE(screenshots_in_languages_and_themes(session, "plugins-publications-manager", [&](const std::string& locale) {
    return session.wait_until(has_text(locale == "en" ? "Published successfully" : "发布成功"), true, kPageWait);
  }));
  EXPECT_EQ(calls_of(platform, "publish_manager_plugin"), 1u);
}

}  // namespace
}  // namespace vlm::e2e
