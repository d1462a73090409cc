// The game detail page's mods tab in the real window: a game found by the scan and added with the
// sample adapter, a 7-Zip archive imported through the file chooser, installed and uninstalled
// through agent turns whose approvals are answered on the page, a rejected reinstall, a batch
// uninstall, a cancelled plan, tags, and a removal handed to the Agent view. The model is the
// chat-completions fake; each of its tool calls is built from the exact ids in the user message.
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "support/desktop_session.hpp"
#include "fakes/chat_completions_fake.hpp"
#include "fakes/temp_dir.hpp"
#include "support/page_audit.hpp"
#include "support/page_helpers.hpp"
#include "support/sample_game.hpp"

namespace vlm::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using vlm::testing::ChatCompletionsFake;
using vlm::testing::RecordedRequest;
using vlm::testing::ScriptedReply;
using vlm::testing::ToolCallPiece;

// Far longer than 7-Zip takes for one small file on a loaded machine.
constexpr auto kArchiveWait = std::chrono::seconds(60);

// The install request the page sends for one archive, as the zh-CN user message reads.
std::string install_request(const std::string& game_id, const std::string& artifact_id) {
  return "我已在游戏详情中明确选择为此游戏安装这一项 Mod。目标（精确 ID）：" +
         nlohmann::ordered_json{{"gameId", game_id}, {"artifactId", artifact_id}}.dump() +
         "。请按系统安装 Skill，先用 match_mod_install 核对本地归档和适配规则。仅在本地证据不足时，先通过来源 MCP "
         "查阅作者说明；若 MCP 无法提供足够说明，再用 Playwright 查阅对应发布页。只有本地证据和作者说明都不足以确定安装方式，"
         "或需要我决定可选偏好时，才向我提问。确定后用 install_library_mod 申请安装，不要替换成其他游戏或归档。";
}

std::string sha256_hex(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
  std::string hex;
  static constexpr char kDigits[] = "0123456789abcdef";
  for (unsigned int i = 0; i < length; ++i) {
    hex += kDigits[digest[i] >> 4];
    hex += kDigits[digest[i] & 0xf];
  }
  return hex;
}

// A ZIP archive made by 7-Zip holding `name` with `content` in its folder "Paks".
fs::path zip_with(const fs::path& folder, const std::string& archive, const std::string& name, const std::string& content) {
  const fs::path source = folder / ("src-" + archive);
  write_file(source / "Paks" / name, content);
  const fs::path out = folder / archive;
  // From the source folder, so that the entry keeps its path below it.
  const ProgramRun zipped = run_to_end(
      {"/bin/sh", "-c", "cd \"$0\" && exec 7zz a -tzip \"$1\" \"Paks/$2\"", source.string(), out.string(), name},
      isolated_environment(), kArchiveWait);
  EXPECT_EQ(zipped.status, 0) << "7zz a " << out << ": " << zipped.output;
  return out;
}

// The state text of the mods table's row named `name`, or null without such a row.
std::string row_state(const std::string& name) {
  return "const row = [...document.querySelectorAll('table.mod-table tbody tr')].find((r) => r.querySelector('.mod-name-text')?.textContent === " +
         json(name).dump() + "); return row ? row.querySelector('.mod-state-label').textContent.trim() : null;";
}

// True while some row named `name` shows `state`.
std::string row_has_state(const std::string& name, const std::string& state) {
  return "return [...document.querySelectorAll('table.mod-table tbody tr')].some((r) => r.querySelector('.mod-name-text')?.textContent === " +
         json(name).dump() + " && r.querySelector('.mod-state-label').textContent.trim() === " + json(state).dump() + ");";
}

// The tag badges of the row named `name`.
std::string row_tags(const std::string& name) {
  return "const row = [...document.querySelectorAll('table.mod-table tbody tr')].find((r) => r.querySelector('.mod-name-text')?.textContent === " +
         json(name).dump() + "); return row ? [...row.querySelectorAll('.mod-tag')].map((t) => t.textContent) : null;";
}

// Clicks the control whose accessible name (aria-label) is `label` in the row named `name`.
bool click_in_row(DesktopSession& session, const std::string& name, const std::string& label) {
  const std::string script =
      "const row = [...document.querySelectorAll('table.mod-table tbody tr')].find((r) => r.querySelector('.mod-name-text')?.textContent === " +
      json(name).dump() +
      "); if (!row) return false; const c = [...row.querySelectorAll('button')].find((b) => b.getAttribute('aria-label') === " +
      json(label).dump() + " && !b.disabled); if (!c) return false; c.click(); return true;";
  return session.wait_until(script, true, kPageWait);
}

// Clicks `button` inside the confirmation section titled `title`.
bool click_in_section(DesktopSession& session, const std::string& title, const std::string& button) {
  const std::string script =
      "const s = [...document.querySelectorAll('section.pending-confirmation')].find((e) => e.getAttribute('aria-label') === " +
      json(title).dump() +
      "); if (!s) return false; const b = [...s.querySelectorAll('button')].find((e) => e.textContent.trim() === " +
      json(button).dump() + " && !e.disabled); if (!b) return false; b.click(); return true;";
  return session.wait_until(script, true, kPageWait);
}

// The model: for the mod request in the last user message, one tool call per reply (matching
// then installing, or inspecting then uninstalling, with the message's exact ids), then a
// closing text. Batches and removals get the closing text at once.
ScriptedReply model_reply(std::shared_ptr<std::atomic<int>> calls) {
  ScriptedReply reply;
  reply.respond = [calls](const RecordedRequest& request) {
    const json body = json::parse(request.body, nullptr, false);
    const json messages = body.value("messages", json::array());
    std::string content;
    int tool_results = 0;
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
      const std::string role = it->value("role", "");
      if (role == "tool") ++tool_results;
      if (role == "user") {
        content = (*it)["content"].is_string() ? (*it)["content"].get<std::string>() : "";
        break;
      }
    }
    const std::string marker = "目标（精确 ID）：";
    const auto at = content.find(marker);
    const bool single_install = content.find("选择为此游戏安装这一项 Mod") != std::string::npos;
    const bool single_uninstall = content.find("选择卸载并保留在管理中这一条安装记录") != std::string::npos;
    if (at == std::string::npos || (!single_install && !single_uninstall) || tool_results >= 2) {
      return ChatCompletionsFake::text_reply({"完成"});
    }
    const auto start = at + marker.size();
    const json target = json::parse(content.substr(start, content.find("。", start) - start), nullptr, false);
    const std::string id = "call_" + std::to_string(++*calls);
    if (single_install) {
      const std::string game = target.value("gameId", "");
      const std::string artifact = target.value("artifactId", "");
      if (tool_results == 0) {
        return ChatCompletionsFake::tool_calls_reply(
            {ToolCallPiece{0, id, "match_mod_install", json{{"game_id", game}, {"artifact_id", artifact}}.dump()}});
      }
      return ChatCompletionsFake::tool_calls_reply({ToolCallPiece{
          0, id, "install_library_mod",
          json{{"request", {{"gameId", game}, {"artifactId", artifact}, {"mode", "adapter"}, {"modType", "data-mod"}}}}
              .dump()}});
    }
    const json args{{"game_id", target.value("gameId", "")}, {"install_id", target.value("installId", "")}};
    return ChatCompletionsFake::tool_calls_reply(
        {ToolCallPiece{0, id, tool_results == 0 ? "inspect_install" : "uninstall_mod", args.dump()}});
  };
  return reply;
}

// The model for a game of many mods: each install's organisation is told that its evidence does
// not suffice (the mod keeps its name, and its job ends); the mod requests as model_reply answers.
ScriptedReply many_mods_reply(std::shared_ptr<std::atomic<int>> calls) {
  ScriptedReply reply = model_reply(std::move(calls));
  reply.respond = [mods = reply.respond](const RecordedRequest& request) {
    if (request.body.find("insufficientEvidence") != std::string::npos) {
      return ChatCompletionsFake::text_reply({R"({"insufficientEvidence":true})"});
    }
    return mods(request);
  };
  return reply;
}

// The header's way to a pending approval, from another page and from another tab, when the row
// that started it lies far down a long table: the table draws only the rows in view, so the way
// goes through the game's page, which opens its mods tab and brings the confirmation into view.
TEST(GameDetailMods, ThePendingApprovalButtonReachesAnOperationStartedFarDownALongTable) {
  vlm::testing::TempDir work;
  const fs::path library = work.path() / "Library";
  const fs::path game_root = library / "Sample Game";
  write_file(game_root / "Game.exe", "MZ sample");
  fs::create_directories(game_root / "Data");
  ChatCompletionsFake fake;
  auto calls = std::make_shared<std::atomic<int>>(0);
  // Each install asks the model to organise it, once: one reply for each, and for the turn.
  for (int i = 0; i < 1000; ++i) fake.push(many_mods_reply(calls));

  DesktopSession session(
      SessionOptions{.environment = {"LANGUAGE=zh_CN", "LANG=C.UTF-8", "VLM_TEST_MODEL_CATALOG=" + fake.catalog_address()}});
  ASSERT_TRUE(click_button(session, "退出引导"));
  // The sidebar kept open, as after the user opened it on a narrow window.
  session.execute("localStorage.setItem('vlm.sidebar', 'open'); return true;");
  ASSERT_TRUE(load_page_again(session));
  json settings = ok_of(session.invoke("get_settings"));
  settings["base_url"] = fake.base_url();
  settings["model"] = "m";
  ASSERT_EQ(session.invoke("set_settings", {{"settings", settings}}), (json{{"ok", nullptr}}));
  ASSERT_NO_FATAL_FAILURE(install_sample_adapter(
      session, json::parse(read_file(fs::path(VLM_E2E_FIXTURES_DIR) / "adapters" / "sample-game.json"))));
  ASSERT_NO_FATAL_FAILURE(add_sample_game_by_scan(session, library, game_root));
  const json games = ok_of(session.invoke("list_games"));
  ASSERT_EQ(games.size(), 1u) << games;
  const std::string game_id = games[0]["id"];

  // 300 installed mods, each a lone .pak file, through the commands the page uses.
  constexpr int kMods = 300;
  ASSERT_NO_FATAL_FAILURE(
      install_lone_pak_mods(session, game_id, kMods, 3, [](int i) { return "mod " + std::to_string(i); }));
  ASSERT_EQ(ok_of(session.invoke("list_installs", {{"gameId", game_id}})).size(), static_cast<std::size_t>(kMods));

  ASSERT_TRUE(session.wait_until(
      "const b = [...document.querySelectorAll('button.game-card-open')].find((e) => e.textContent.includes('Sample Game'));"
      " if (!b) return false; b.click(); return true;",
      true, kPageWait));
  // The newest first: the first mod made is the last row, not drawn until the table is scrolled to it.
  ASSERT_TRUE(session.wait_until(row_state("Mod 299"), "已安装", kPageWait));
  const std::string last = "Mod 000";
  EXPECT_EQ(session.execute(row_state(last)), nullptr);
  ASSERT_TRUE(session.wait_until(
      "const box = document.querySelector('.main-area'); box.scrollTop = box.scrollHeight; return true;", true, kPageWait));
  ASSERT_TRUE(session.wait_until(row_state(last), "已安装", kPageWait));
  ASSERT_TRUE(click_control(session, "switch", last));
  const std::string section = last + " · 需要你的确认";
  ASSERT_TRUE(session.wait_until(has_text(section), true, kPageWait));

  // The confirmation, focused and wholly in the main area's view; its section's title.
  const std::string focused_in_view =
      "const s = document.activeElement; if (!s || !s.matches('section.pending-confirmation')) return null;"
      " const r = s.getBoundingClientRect(); const box = document.querySelector('.main-area').getBoundingClientRect();"
      " return r.top >= box.top && r.top < box.bottom ? s.getAttribute('aria-label') : null;";
  const std::string mods_tab_selected =
      "return document.querySelector('[role=tab][aria-selected=true]')?.textContent.trim() ?? null;";
  // Scrolled to the last row, the confirmation above the table lies out of view.
  EXPECT_EQ(session.execute(focused_in_view), nullptr);

  // From the library, the button opens the game on its mods tab with the confirmation in view.
  ASSERT_TRUE(click_button(session, "游戏库"));
  ASSERT_TRUE(session.wait_until(has_text("本机游戏"), true, kPageWait));
  ASSERT_TRUE(click_button(session, "查看待授权操作"));
  ASSERT_TRUE(session.wait_until(focused_in_view, section, kPageWait));
  EXPECT_EQ(session.execute(mods_tab_selected), "Mod 管理");

  // From the game's files tab, the same.
  ASSERT_TRUE(click_control(session, "tab", "文件"));
  ASSERT_TRUE(session.wait_until(mods_tab_selected, "文件", kPageWait));
  ASSERT_TRUE(click_button(session, "查看待授权操作"));
  ASSERT_TRUE(session.wait_until(focused_in_view, section, kPageWait));
  EXPECT_EQ(session.execute(mods_tab_selected), "Mod 管理");
  // The approval's full request is the stored request as the back end made it, while the program
  // spoke Chinese: its summary stays so in any language.
  ASSERT_TRUE(audit_in_every_look(
      session, "detail-mods-pending-jump",
      [&](const std::string& locale) {
        return session.wait_until(has_text(locale == "en" ? last + " · Needs your confirmation" : section), true, kPageWait);
      },
      AuditOptions{.given_values = {"卸载 " + last}}));

  // The approval answered there uninstalls the mod of the last row.
  ASSERT_TRUE(click_in_section(session, section, "批准并执行"));
  ASSERT_TRUE(wait_for_notice(session, "「" + last + "」已卸载。"));
  ASSERT_TRUE(session.wait_until(has_button("查看待授权操作"), false, kPageWait));
}

TEST(GameDetailMods, ImportInstallUninstallAndTheTabsOtherRoads) {
  vlm::testing::TempDir work;
  const fs::path library = work.path() / "Library";
  const fs::path game_root = library / "Sample Game";
  write_file(game_root / "Game.exe", "MZ sample");
  fs::create_directories(game_root / "Data");
  const std::string pak = "sky pak bytes\n";
  const fs::path archive = zip_with(work.path(), "sky-mod.zip", "sky.pak", pak);
  const fs::path answers = work.path() / "dialog";
  write_file(answers / "answers.json", json::array({archive.string()}).dump());

  ChatCompletionsFake fake;
  auto calls = std::make_shared<std::atomic<int>>(0);
  for (int i = 0; i < 40; ++i) fake.push(model_reply(calls));

  DesktopSession session(
      SessionOptions{.environment = {"LANGUAGE=zh_CN", "LANG=C.UTF-8", "VLM_TEST_DIALOG_ANSWERS=" + answers.string(),
                                     "VLM_TEST_MODEL_CATALOG=" + fake.catalog_address()}});
  ASSERT_TRUE(click_button(session, "退出引导"));
  json settings = ok_of(session.invoke("get_settings"));
  settings["base_url"] = fake.base_url();
  settings["model"] = "m";
  ASSERT_EQ(session.invoke("set_settings", {{"settings", settings}}), (json{{"ok", nullptr}}));

  // The sample adapter, written as a draft, validated and installed.
  // Its only archive rule takes a lone .pak file; archives of this test keep theirs in "Paks".
  json adapter = json::parse(read_file(fs::path(VLM_E2E_FIXTURES_DIR) / "adapters" / "sample-game.json"));
  adapter["archiveRules"].push_back({{"modType", "data-mod"},
                                     {"layout", "strip_prefix"},
                                     {"sourcePrefix", "Paks"},
                                     {"requiredFiles", json::array()},
                                     {"notes", ""}});
  ASSERT_NO_FATAL_FAILURE(install_sample_adapter(session, adapter));

  // The library's scan finds the folder; adding it binds the adapter; its card opens the detail.
  ASSERT_NO_FATAL_FAILURE(add_sample_game_by_scan(session, library, game_root));
  const json games = ok_of(session.invoke("list_games"));
  ASSERT_EQ(games.size(), 1u) << games;
  const std::string game_id = games[0]["id"];
  EXPECT_EQ(games[0]["adapterSlug"], "sample-game");
  ASSERT_TRUE(session.wait_until(
      "const b = [...document.querySelectorAll('button.game-card-open')].find((e) => e.textContent.includes('Sample Game'));"
      " if (!b) return false; b.click(); return true;",
      true, kPageWait));
  ASSERT_TRUE(session.wait_until(has_text("暂无 Mod"), true, kPageWait));

  // Import through the file chooser and plan review.
  ASSERT_TRUE(click_button(session, "导入本地归档"));
  ASSERT_TRUE(click_in_dialog(session, "批准并执行"));
  ASSERT_TRUE(wait_for_notice(session, "归档已导入，可在 Mod 管理列表中安装"));
  const json asked = json::parse(read_file(answers / "calls.jsonl"));
  EXPECT_EQ(asked, (json{{"title", "选择本地 Mod 归档"},
                         {"multiple", false},
                         {"filters",
                          {{{"name", "Mod 归档"}, {"extensions", {"zip", "jar", "mrpack", "7z", "rar", "gz", "tgz"}}}}}}));
  const json entries = ok_of(session.invoke("list_mod_library", {{"gameId", game_id}}));
  ASSERT_EQ(entries.size(), 1u) << entries;
  const std::string name = entries[0]["name"];
  const std::string artifact_id = entries[0]["artifactId"];
  ASSERT_TRUE(session.wait_until(row_state(name), "待安装", kPageWait));

  // Install through the agent: the switch, the conversation, the approval on the page.
  ASSERT_TRUE(click_control(session, "switch", name));
  ASSERT_TRUE(session.wait_until(row_state(name), "安装中…", kPageWait));
  const std::string section = name + " · 需要你的确认";
  ASSERT_TRUE(session.wait_until(has_text(section), true, kPageWait));
  const json conversations = ok_of(session.invoke("list_conversations", {{"archived", false}}));
  ASSERT_EQ(conversations.size(), 1u) << conversations;
  EXPECT_EQ(conversations[0]["title"], "安装 Mod：" + name);
  const json detail = ok_of(session.invoke("get_conversation", {{"id", conversations[0]["id"]}}));
  ASSERT_FALSE(detail["messages"].empty()) << detail;
  EXPECT_EQ(detail["messages"][0]["content"], install_request(game_id, artifact_id));
  ASSERT_TRUE(session.wait_until(has_text("事务 "), true, kPageWait));
  ASSERT_TRUE(screenshots_in_languages_and_themes(session, "detail-mods-confirmation", [&](const std::string& locale) {
    return session.wait_until(has_text(locale == "en" ? name + " · Needs your confirmation" : section), true, kPageWait);
  }));
  ASSERT_TRUE(click_in_section(session, section, "批准并执行"));
  ASSERT_TRUE(wait_for_notice(session, "「" + name + "」已安装。"));
  ASSERT_TRUE(session.wait_until(row_state(name), "已安装", kPageWait));
  EXPECT_EQ(sha256_hex(read_file(game_root / "sky.pak")), sha256_hex(pak));

  // Uninstall through the agent.
  ASSERT_TRUE(click_control(session, "switch", name));
  ASSERT_TRUE(session.wait_until(has_text(section), true, kPageWait));
  ASSERT_TRUE(click_in_section(session, section, "批准并执行"));
  ASSERT_TRUE(wait_for_notice(session, "「" + name + "」已卸载。"));
  ASSERT_TRUE(session.wait_until(row_state(name), "已卸载", kPageWait));
  EXPECT_FALSE(fs::exists(game_root / "sky.pak"));

  // Two more mods installed on the direct road and one plan left planned, each a lone .pak file
  // from the program's downloads folder; the page reads them back with the install list after
  // the next agent turn.
  const fs::path downloads = fs::path(ok_of(session.invoke("get_bootstrap_state"))["dataRoot"].get<std::string>()) /
                             "downloads";
  const auto plan_install = [&](const std::string& file, const std::string& mod) {
    write_file(downloads / file, mod + "\n");
    return ok_of(session.invoke("plan_install", {{"request",
                                                  {{"gameId", game_id},
                                                   {"artifactPath", (downloads / file).string()},
                                                   {"filename", file},
                                                   {"name", mod},
                                                   {"modType", "data-mod"}}}}));
  };
  ok_of(session.invoke("apply_plan", {{"planId", plan_install("second.pak", "Second Mod")["plan"]["id"]}}));
  ok_of(session.invoke("apply_plan", {{"planId", plan_install("third.pak", "Third Mod")["plan"]["id"]}}));
  plan_install("planned.pak", "Planned Mod");

  // A reinstall rejected on the page; its plan stays as a record awaiting approval.
  ASSERT_TRUE(click_control(session, "switch", name));
  ASSERT_TRUE(click_in_section(session, section, "拒绝"));
  ASSERT_TRUE(wait_for_notice(session, "已拒绝安装「" + name + "」。"));
  ASSERT_TRUE(session.wait_until(row_has_state(name, "已卸载"), true, kPageWait));
  ASSERT_TRUE(session.wait_until(row_state("Planned Mod"), "待审批", kPageWait));
  ASSERT_TRUE(session.wait_until(row_state("Third Mod"), "已安装", kPageWait));
  ASSERT_TRUE(screenshots_in_languages_and_themes(session, "detail-mods-rows", [&](const std::string& locale) {
    return session.wait_until(row_state("Planned Mod"), locale == "en" ? "Awaiting approval" : "待审批", kPageWait);
  }));

  // The plan cancelled from its row.
  ASSERT_TRUE(click_in_row(session, "Planned Mod", "取消安装计划"));
  ASSERT_TRUE(
      session.wait_until(has_text("取消「Planned Mod」的这次安装计划？同名的其他安装记录会保留。"), true, kPageWait));
  ASSERT_TRUE(click_in_dialog(session, "确认取消计划"));
  ASSERT_TRUE(wait_for_notice(session, "安装计划已取消，记录已移除"));
  ASSERT_TRUE(session.wait_until(row_state("Planned Mod"), nullptr, kPageWait));

  // A tag created, set on two rows, then deleted from all of them.
  ASSERT_TRUE(click_button(session, "管理标签"));
  ASSERT_TRUE(type_text(session, "标签名称", "Graphics"));
  ASSERT_EQ(session.execute("return document.querySelector('input[type=color]').value;"), "#719eff");
  ASSERT_TRUE(click_in_dialog(session, "创建标签"));
  ASSERT_TRUE(session.wait_until(has_button("删除 Graphics"), true, kPageWait));
  ASSERT_TRUE(screenshots_in_languages_and_themes(session, "detail-mods-tag-manager", [&](const std::string& locale) {
    return session.wait_until(has_button(locale == "en" ? "Delete Graphics" : "删除 Graphics"), true, kPageWait);
  }));
  ASSERT_TRUE(close_dialog(session));
  for (const std::string mod : {"Second Mod", "Third Mod"}) {
    ASSERT_TRUE(click_in_row(session, mod, "编辑 Mod 标签"));
    ASSERT_TRUE(click_control(session, "checkbox", "Graphics"));
    ASSERT_TRUE(click_in_dialog(session, "保存标签"));
    ASSERT_TRUE(session.wait_until(row_tags(mod), json::array({"Graphics"}), kPageWait));
  }
  ASSERT_TRUE(click_button(session, "管理标签"));
  ASSERT_TRUE(click_in_dialog(session, "删除 Graphics"));
  ASSERT_TRUE(click_in_dialog(session, "删除"));
  // Closed while the delete may still run: the dialog goes at once, and the delete goes on.
  ASSERT_TRUE(close_dialog(session));
  ASSERT_TRUE(session.wait_until(row_tags("Second Mod"), json::array(), kPageWait));
  ASSERT_TRUE(session.wait_until(row_tags("Third Mod"), json::array(), kPageWait));

  // A batch uninstall of the two installed rows goes to one turn.
  ASSERT_TRUE(click_control(session, "switch", "批量操作"));
  ASSERT_TRUE(click_control(session, "checkbox", "选择 Second Mod"));
  ASSERT_TRUE(click_control(session, "checkbox", "选择 Third Mod"));
  ASSERT_TRUE(session.wait_until(has_text("已选 2 项"), true, kPageWait));
  ASSERT_TRUE(screenshots_in_languages_and_themes(session, "detail-mods-batch", [&](const std::string& locale) {
    return session.wait_until(has_text(locale == "en" ? "2 items selected" : "已选 2 项"), true, kPageWait);
  }));
  const std::size_t conversations_before = ok_of(session.invoke("list_conversations", {{"archived", false}})).size();
  ASSERT_TRUE(click_button(session, "批量卸载"));
  ASSERT_TRUE(wait_for_notice(session, "批量卸载：已提交 1 个 Agent 任务（2 项）"));
  const json after_batch = ok_of(session.invoke("list_conversations", {{"archived", false}}));
  ASSERT_EQ(after_batch.size(), conversations_before + 1);
  EXPECT_EQ(after_batch[0]["title"], "卸载 Mod：批量卸载 2 个 Mod");
  ASSERT_TRUE(session.wait_until(row_state("Second Mod"), "已安装", kPageWait));
  ASSERT_TRUE(click_control(session, "switch", "批量操作"));

  // Removing an installed mod hands it to the Agent view on the new conversation.
  ASSERT_TRUE(click_in_row(session, "Second Mod", "从管理列表删除"));
  ASSERT_TRUE(session.wait_until(has_button("使用 Agent 删除"), true, kPageWait));
  ASSERT_TRUE(screenshots_in_languages_and_themes(session, "detail-mods-remove", [&](const std::string& locale) {
    return session.wait_until(has_button(locale == "en" ? "Delete with Agent" : "使用 Agent 删除"), true, kPageWait);
  }));
  ASSERT_TRUE(click_in_dialog(session, "使用 Agent 删除"));
  ASSERT_TRUE(session.wait_until(has_text("删除 Mod：Second Mod"), true, kPageWait));
  ASSERT_TRUE(session.wait_until(
      "const item = document.querySelector('nav[aria-label] button[aria-current=\"page\"]'); return item ? item.textContent.trim() : null;",
      "Agent", kPageWait));
  const json removal = ok_of(session.invoke("list_conversations", {{"archived", false}}));
  EXPECT_EQ(removal[0]["title"], "删除 Mod：Second Mod");

  // The uninstalled file waits in the trash.
  ASSERT_TRUE(click_button(session, "回收站"));
  ASSERT_TRUE(session.wait_until(has_text("sky.pak"), true, kPageWait));

  // Once in English.
  ASSERT_TRUE(click_button(session, "游戏库"));
  ASSERT_TRUE(session.wait_until(
      "const b = [...document.querySelectorAll('button.game-card-open')].find((e) => e.textContent.includes('Sample Game'));"
      " if (!b) return false; b.click(); return true;",
      true, kPageWait));
  ASSERT_TRUE(set_language(session, "en"));
  ASSERT_TRUE(session.wait_until(has_text("Game details"), true, kPageWait));
  ASSERT_TRUE(session.wait_until(has_button("Import local archive"), true, kPageWait));
  ASSERT_TRUE(set_language(session, "zh-CN"));
}

}  // namespace
}  // namespace vlm::e2e
