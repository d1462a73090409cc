// The skills tab in the real window: the seven system skills are listed with the page's titles; a
// skill imported from pasted text goes through plan review and is listed as installed by hand;
// its switch goes off and on again; and its uninstall plan moves the document to the trash, leaving
// the row switched off.
// Pictures of the tab are taken in both languages and both themes.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "support/desktop_session.hpp"
#include "support/page_helpers.hpp"

namespace vlm::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view kNotes =
    "---\nname: my-notes\ndescription: Notes for the agent\n---\n\n# My notes\n\nKeep backups.\n";

// The state of the switch named `name`, or null while there is none.
std::string switch_state(const std::string& name) {
  return "const s = [...document.querySelectorAll('[role=switch]')].find((s) => s.getAttribute('aria-label') === " +
         json(name).dump() + "); return s && !s.disabled ? s.getAttribute('aria-checked') : null;";
}

json skill_named(DesktopSession& session, const std::string& name) {
  const json listed = session.invoke("list_skills");
  for (const auto& skill : listed.value("ok", json::array())) {
    if (skill["name"] == name) return skill;
  }
  return nullptr;
}

TEST(SettingsSkills, ASkillIsImportedSwitchedAndUninstalledThroughPlanReview) {
  DesktopSession session(SessionOptions{.environment = {"LANGUAGE=zh_CN", "LANG=C.UTF-8"}});
  ASSERT_TRUE(click_button(session, "退出引导"));
  ASSERT_TRUE(click_button(session, "设置"));
  ASSERT_TRUE(click_control(session, "tab", "Skills"));

  for (const std::string title :
       {"创建与修改适配包", "联网搜索", "从网站下载 Mod", "定制 Mod 委托", "安装 Mod", "安装后整理 Mod", "卸载 Mod"}) {
    ASSERT_TRUE(session.wait_until(switch_state("启用 " + title), "true", kPageWait)) << title;
  }
  ASSERT_TRUE(session.wait_until(has_text("暂无手动安装的 Skills"), true, kPageWait));

  // Import: the pasted document is planned, reviewed and applied.
  ASSERT_TRUE(click_button(session, "导入 Skill"));
  ASSERT_TRUE(type_text(session, "名称", "my-notes"));
  ASSERT_TRUE(type_text(session, "SKILL.md", std::string(kNotes)));
  ASSERT_TRUE(click_button(session, "预览文件计划"));
  ASSERT_TRUE(session.wait_until(has_text("安装声明式 Skill my-notes"), true, kPageWait));
  ASSERT_TRUE(click_button(session, "批准并执行"));
  ASSERT_TRUE(wait_for_notice(session, "文件事务已提交"));
  ASSERT_TRUE(session.wait_until(has_control("button", "my-notes"), true, kPageWait));
  ASSERT_TRUE(session.wait_until(
      "const r = document.querySelector('[data-skill=\"my-notes\"]'); return !!r && r.innerText.includes('手动安装');", true,
      kPageWait));
  const json installed = skill_named(session, "my-notes");
  ASSERT_TRUE(installed.is_object());
  EXPECT_EQ(installed["kind"], "standalone");
  EXPECT_EQ(installed["valid"], true);
  const fs::path document = installed["location"].get<std::string>();
  ASSERT_TRUE(fs::exists(document));

  ASSERT_TRUE(screenshots_in_languages_and_themes(session, "settings-skills", [&](const std::string& locale) {
    return session.wait_until(has_text(locale == "en" ? "Skills installed by hand" : "手动安装的 Skills"), true,
                              kPageWait) &&
           session.wait_until(has_text(locale == "en" ? "Web search" : "联网搜索"), true, kPageWait);
  }));

  // The switch goes off and on; the list is read again each time.
  ASSERT_TRUE(session.wait_until(switch_state("启用 my-notes"), "true", kPageWait));
  ASSERT_TRUE(click_control(session, "switch", "启用 my-notes"));
  ASSERT_TRUE(session.wait_until(switch_state("启用 my-notes"), "false", kPageWait));
  EXPECT_EQ(skill_named(session, "my-notes")["enabled"], false);
  ASSERT_TRUE(click_control(session, "switch", "启用 my-notes"));
  ASSERT_TRUE(session.wait_until(switch_state("启用 my-notes"), "true", kPageWait));
  EXPECT_EQ(skill_named(session, "my-notes")["enabled"], true);

  // The skill's text, then its uninstall: the document goes to the trash.
  ASSERT_TRUE(click_button(session, "my-notes"));
  ASSERT_TRUE(session.wait_until(has_text("Keep backups."), true, kPageWait));
  ASSERT_TRUE(click_button(session, "预览卸载 Skill my-notes"));
  ASSERT_TRUE(click_button(session, "批准并执行"));
  ASSERT_TRUE(wait_for_notice(session, "文件事务已提交"));
  // The row stays, switched off and no longer valid: its document is gone.
  ASSERT_TRUE(session.wait_until(
      "const r = document.querySelector('[data-skill=\"my-notes\"]'); const s = r && r.querySelector('[role=switch]');"
      " return !!s && s.disabled && s.getAttribute('aria-checked') === 'false' && r.innerText.includes('不可用');",
      true, kPageWait));
  EXPECT_FALSE(fs::exists(document));
  const json uninstalled = skill_named(session, "my-notes");
  EXPECT_EQ(uninstalled["enabled"], false) << uninstalled;
  EXPECT_EQ(uninstalled["valid"], false) << uninstalled;

  ASSERT_TRUE(click_button(session, "回收站"));
  ASSERT_TRUE(session.wait_until(has_text("卸载独立 Skill my-notes"), true, kPageWait));
  const json trash = session.invoke("list_trash", {{"includeRestored", false}});
  ASSERT_TRUE(trash.contains("ok")) << trash;
  ASSERT_EQ(trash["ok"].size(), 1u) << trash;
  EXPECT_EQ(trash["ok"][0]["original_path"], document.string());
}

}  // namespace
}  // namespace vlm::e2e
