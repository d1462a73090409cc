// A game folder named the way a user names it after the game's title, "Name: Subtitle", in a
// library folder named the same way, in the real window: scanned and added from the library page,
// its files shown (one named with a character Windows refuses is listed and left as it is), a mod
// installed into it and uninstalled again, the mods table and the files tree following each step.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "fakes/temp_dir.hpp"
#include "support/desktop_session.hpp"
#include "support/page_helpers.hpp"
#include "support/sample_game.hpp"

namespace vlm::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The text of the mods table's row named `name` (its state), or null without such a row.
std::string mod_row_state(const std::string& name) {
  return "const row = [...document.querySelectorAll('table.mod-table tbody tr')].find((r) => r.querySelector('.mod-name-text')?.textContent === " +
         json(name).dump() + "); return row ? row.querySelector('.mod-state-label').textContent.trim() : null;";
}

// The marker the files tree shows beside the row named `name`, or null.
std::string file_row_marker(const std::string& name) {
  return "const row = [...document.querySelectorAll('.file-row')].find((r) => r.querySelector('.file-name-text')?.textContent === " +
         json(name).dump() + "); return row ? (row.querySelector('.file-row-refusal')?.textContent ?? '') : null;";
}

const std::string kTrashButtonDisabled =
    "const b = [...document.querySelectorAll('.files-details button')].find((e) => e.textContent.includes('移入回收站') || "
    "e.textContent.includes('Move to trash')); return b ? b.disabled : null;";

TEST(ChosenFolderNamesPage, ANameSubtitleFolderIsScannedAddedShownAndTakesAMod) {
  vlm::testing::TempDir work;
  const fs::path library = work.path() / "Games: Library";
  const fs::path game_root = library / "Sample Game: Subtitle";
  write_file(game_root / "Game.exe", "MZ sample");
  write_file(game_root / "Data" / "notes.txt", "alpha\n");
  // A file the game or the user made, named as Linux allows and Windows does not.
  write_file(game_root / "notes: 1.txt", "mine\n");

  DesktopSession session(SessionOptions{.environment = {"LANGUAGE=zh_CN", "LANG=C.UTF-8"}});
  ASSERT_TRUE(click_button(session, "退出引导"));
  ASSERT_NO_FATAL_FAILURE(install_sample_adapter(
      session, json::parse(read_file(fs::path(VLM_E2E_FIXTURES_DIR) / "adapters" / "sample-game.json"))));

  // Scanned and added from the library page.
  ASSERT_NO_FATAL_FAILURE(add_sample_game_by_scan(session, library, game_root));
  const json games = ok_of(session.invoke("list_games"));
  ASSERT_EQ(games.size(), 1u) << games;
  EXPECT_EQ(games[0]["rootPath"], game_root.string());
  EXPECT_EQ(games[0]["adapterSlug"], "sample-game");
  const std::string game_id = games[0]["id"];
  const auto open_detail = [&] {
    return click_button(session, "游戏库") &&
           session.wait_until(
               "const b = [...document.querySelectorAll('button.game-card-open')].find((e) => e.textContent.includes('Sample "
               "Game')); if (!b) return false; b.click(); return true;",
               true, kPageWait);
  };
  ASSERT_TRUE(open_detail());

  // Its files: every entry listed, the one Windows would refuse marked and left as it is.
  ASSERT_TRUE(click_control(session, "tab", "文件"));
  ASSERT_TRUE(session.wait_until(file_tree_has("Game.exe"), true, kPageWait));
  ASSERT_TRUE(session.wait_until(file_row_marker("notes: 1.txt"), "仅显示", kPageWait));
  EXPECT_EQ(session.execute(file_row_marker("Game.exe")), "");
  ASSERT_TRUE(click_file_row(session, "notes: 1.txt"));
  ASSERT_TRUE(
      session.wait_until(has_text("名称含有 Windows 不允许的字符（< > : \" / \\ | ? * 或控制字符）"), true, kPageWait));
  ASSERT_TRUE(session.wait_until(kTrashButtonDisabled, true, kPageWait));
  ASSERT_TRUE(screenshots_in_languages_and_themes(session, "detail-files-name-subtitle", [&](const std::string& locale) {
    return session.wait_until(file_row_marker("notes: 1.txt"), locale == "en" ? "Shown only" : "仅显示", kPageWait) &&
           session.wait_until(has_text(locale == "en"
                                           ? "The name holds a character Windows does not allow (< > : \" / \\ | ? * or a "
                                             "control character)"
                                           : "名称含有 Windows 不允许的字符（< > : \" / \\ | ? * 或控制字符）"),
                              true, kPageWait);
  }));
  ASSERT_TRUE(click_file_row(session, "Data"));
  ASSERT_TRUE(session.wait_until(file_tree_has("notes.txt"), true, kPageWait));

  // A mod installed into the folder, then uninstalled; the page follows each step.
  const fs::path downloads = fs::path(ok_of(session.invoke("get_bootstrap_state"))["dataRoot"].get<std::string>()) /
                             "downloads";
  write_file(downloads / "sky.pak", "sky pak bytes\n");
  const json plan = ok_of(session.invoke("plan_install", {{"request",
                                                           {{"gameId", game_id},
                                                            {"artifactPath", (downloads / "sky.pak").string()},
                                                            {"filename", "sky.pak"},
                                                            {"name", "Sky Mod"},
                                                            {"modType", "data-mod"}}}}));
  ok_of(session.invoke("apply_plan", {{"planId", plan["plan"]["id"]}}));
  EXPECT_EQ(read_file(game_root / "sky.pak"), "sky pak bytes\n");
  ASSERT_TRUE(click_button(session, "刷新目录"));
  ASSERT_TRUE(session.wait_until(file_tree_has("sky.pak"), true, kPageWait));
  // Read afresh: the page loaded again and the game opened from the library.
  ASSERT_TRUE(load_page_again(session));
  ASSERT_TRUE(open_detail());
  ASSERT_TRUE(session.wait_until(mod_row_state("Sky Mod"), "已安装", kPageWait));

  const json uninstall = ok_of(session.invoke("plan_uninstall", {{"installId", plan["installId"]}}));
  ok_of(session.invoke("apply_plan", {{"planId", uninstall["id"]}}));
  EXPECT_FALSE(fs::exists(game_root / "sky.pak"));
  EXPECT_EQ(read_file(game_root / "notes: 1.txt"), "mine\n");
  // Read afresh: the page loaded again and the game opened from the library.
  ASSERT_TRUE(load_page_again(session));
  ASSERT_TRUE(open_detail());
  ASSERT_TRUE(session.wait_until(mod_row_state("Sky Mod"), "已卸载", kPageWait));
  ASSERT_TRUE(click_control(session, "tab", "文件"));
  ASSERT_TRUE(session.wait_until(file_tree_has("Game.exe"), true, kPageWait));
  ASSERT_TRUE(session.wait_until(file_tree_has("sky.pak"), false, kPageWait));
}

}  // namespace
}  // namespace vlm::e2e
