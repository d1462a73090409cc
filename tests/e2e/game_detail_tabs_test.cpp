// The game detail page's files, snapshots, user-root and diagnostics roads in the real window: a
// game added through the library page on a folder made here, a text file previewed and sent to
// the trash through plan review, a snapshot taken and restored over an edited file, a user
// folder registered and offered as a root of the file browser, and a diagnosis of the game's log
// read page by page and stopped.
#include <stdlib.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <functional>
#include <iomanip>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "support/desktop_session.hpp"
#include "fakes/gaming_home.hpp"
#include "fakes/temp_dir.hpp"
#include "support/page_audit.hpp"
#include "support/page_helpers.hpp"
#include "support/sample_game.hpp"

namespace vlm::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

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

// The preview's lines as shown: number, then text.
const std::string kPreviewLines =
    "return [...document.querySelectorAll('.file-preview-line')].map((li) => li.querySelector('.file-preview-number').textContent + '|' + "
    "li.querySelector('.file-preview-text').textContent);";

// The cells of the snapshot table's row labelled `label`, or null without one.
std::string snapshot_row(const std::string& label) {
  return "const row = [...document.querySelectorAll('table.snapshot-table tbody tr')].find((r) => r.querySelector('.snapshot-label')?.textContent === " +
         json(label).dump() +
         "); return row ? [...row.querySelectorAll('td')].slice(0, 2).map((c) => c.textContent) : null;";
}

// The number of open dialogs; plan review closes once its plan is applied.
const std::string kDialogs = "return document.querySelectorAll('[role=dialog]').length;";

// Clicks the first enabled button whose text is exactly `name`.
bool click_text_button(DesktopSession& session, const std::string& name) {
  return session.wait_until("const b = [...document.querySelectorAll('button')].find((e) => e.textContent.trim() === " +
                                json(name).dump() + " && !e.disabled); if (!b) return false; b.click(); return true;",
                            true, kPageWait);
}

// Writes the sample adapter (with `extra` applied) as a draft and installs it.
void install_sample_adapter(DesktopSession& session, const std::function<void(json&)>& extra) {
  json adapter = json::parse(read_file(fs::path(VLM_E2E_FIXTURES_DIR) / "adapters" / "sample-game.json"));
  extra(adapter);
  install_sample_adapter(session, adapter);
}

// The texts of the window a scene clicks and waits for, in one language.
struct WindowTexts {
  std::string language;  // the LANGUAGE the program starts with
  std::string exit_guide, library, scan_games, scan_path, scan_folder, add, added_sample, close;
  std::string diagnostics, choose_folder, add_folder, folder_added;
};

const WindowTexts kChinese{"zh_CN",
                           "退出引导",
                           "游戏库",
                           "扫描游戏",
                           "输入游戏或游戏库目录的完整路径",
                           "扫描此目录",
                           "添加",
                           "已将「Sample Game」添加到游戏库",
                           "关闭",
                           "诊断",
                           "选择目录…",
                           "添加目录",
                           "用户目录已添加"};
const WindowTexts kEnglish{"en",
                           "Exit setup guide",
                           "Library",
                           "Scan for games",
                           "Full path of a game or game library folder",
                           "Scan this folder",
                           "Add",
                           "Added \"Sample Game\" to the Library",
                           "Close",
                           "Diagnostics",
                           "Choose folder…",
                           "Add folder",
                           "User folder added"};

// Adds the game folder through the library page's scan of the folder above it.
void add_game_through_library(DesktopSession& session, const fs::path& library, const fs::path& game_root,
                              const WindowTexts& texts = kChinese) {
  ASSERT_TRUE(click_button(session, texts.library));
  ASSERT_TRUE(click_button(session, texts.scan_games));
  ASSERT_TRUE(type_text(session, texts.scan_path, library.string()));
  ASSERT_TRUE(click_button(session, texts.scan_folder));
  ASSERT_TRUE(session.wait_until(has_text(game_root.string()), true, kPageWait));
  ASSERT_TRUE(click_in_dialog(session, texts.add));
  ASSERT_TRUE(wait_for_notice(session, texts.added_sample));
  ASSERT_TRUE(click_in_dialog(session, texts.close));
}

// The root ids the user-root card offers.
const std::string kRootChoices =
    "return [...document.querySelectorAll('section.user-roots select option')].map((o) => o.value);";

// The registered roots the user-root card lists: id, then path.
const std::string kRegisteredRoots =
    "return [...document.querySelectorAll('section.user-roots .summary-row')].map((r) => r.querySelector('dt').textContent + '|' + "
    "r.querySelector('dd').textContent);";

// The texts of the shown evidence entries.
const std::string kEvidenceTexts =
    "return [...document.querySelectorAll('.evidence-list .evidence-text')].map((e) => e.textContent);";

bool open_game_detail(DesktopSession& session, const WindowTexts& texts = kChinese) {
  return click_button(session, texts.library) &&
         session.wait_until(
             "const b = [...document.querySelectorAll('button.game-card-open')].find((e) => e.textContent.includes('Sample Game'));"
             " if (!b) return false; b.click(); return true;",
             true, kPageWait);
}

TEST(GameDetailTabs, FilesTrashSnapshotsAndUserRoots) {
  vlm::testing::TempDir work;
  const fs::path library = work.path() / "Library";
  const fs::path game_root = library / "Sample Game";
  const std::string exe = "MZ sample";
  write_file(game_root / "Game.exe", exe);
  write_file(game_root / "Data" / "notes.txt", "alpha\n<b>beta</b>\n");
  const fs::path saves = work.path() / "Saves";
  fs::create_directories(saves);

  DesktopSession session(SessionOptions{.environment = {"LANGUAGE=zh_CN", "LANG=C.UTF-8"}});
  ASSERT_TRUE(click_button(session, "退出引导"));

  // The sample adapter with a folder the user registers, written as a draft and installed.
  json adapter = json::parse(read_file(fs::path(VLM_E2E_FIXTURES_DIR) / "adapters" / "sample-game.json"));
  adapter["installRoots"].push_back({{"id", "user-saves"},
                                     {"kind", "registered_user"},
                                     {"relativePath", "."},
                                     {"platforms", {"windows", "linux"}},
                                     {"discoveryHints", {"The folder the game keeps its saves in."}},
                                     {"notes", ""}});
  ASSERT_NO_FATAL_FAILURE(install_sample_adapter(session, adapter));

  // The game, added through the library page's scan of the folder made above.
  ASSERT_NO_FATAL_FAILURE(add_sample_game_by_scan(session, library, game_root));
  const json games = ok_of(session.invoke("list_games"));
  ASSERT_EQ(games.size(), 1u) << games;
  const std::string game_id = games[0]["id"];
  ASSERT_TRUE(open_game_detail(session));

  // Files: the tree opens a folder, the text file previews as numbered lines of text.
  ASSERT_TRUE(click_control(session, "tab", "文件"));
  ASSERT_TRUE(session.wait_until(file_tree_has("Game.exe"), true, kPageWait));
  ASSERT_TRUE(click_file_row(session, "Data"));
  ASSERT_TRUE(session.wait_until(file_tree_has("notes.txt"), true, kPageWait));
  ASSERT_TRUE(click_file_row(session, "notes.txt"));
  ASSERT_TRUE(session.wait_until(kPreviewLines, json::array({"1|alpha", "2|<b>beta</b>"}), kPageWait));
  ASSERT_TRUE(screenshots_in_languages_and_themes(session, "detail-files", [&](const std::string& locale) {
    return session.wait_until(has_text(locale == "en" ? "File preview" : "文件预览"), true, kPageWait);
  }));

  // ... and goes to the trash through plan review.
  ASSERT_TRUE(click_button(session, "移入回收站"));
  ASSERT_TRUE(click_in_dialog(session, "批准并执行"));
  ASSERT_TRUE(session.wait_until(kDialogs, 0, kPageWait));
  ASSERT_TRUE(wait_for_notice(session, "文件事务已提交"));
  ASSERT_TRUE(session.wait_until(file_tree_has("notes.txt"), false, kPageWait));
  EXPECT_FALSE(fs::exists(game_root / "Data" / "notes.txt"));
  ASSERT_TRUE(click_button(session, "回收站"));
  ASSERT_TRUE(session.wait_until(has_text("notes.txt"), true, kPageWait));
  ASSERT_TRUE(session.wait_until(has_text("在回收站"), true, kPageWait));
  ASSERT_TRUE(open_game_detail(session));

  // Snapshots: one taken through plan review, listed with its file count.
  ASSERT_TRUE(click_control(session, "tab", "快照"));
  ASSERT_TRUE(session.wait_until(has_text("尚无快照"), true, kPageWait));
  ASSERT_TRUE(type_text(session, "快照名称", "before edit"));
  ASSERT_TRUE(click_button(session, "预览创建快照"));
  ASSERT_TRUE(click_in_dialog(session, "批准并执行"));
  ASSERT_TRUE(session.wait_until(kDialogs, 0, kPageWait));
  ASSERT_TRUE(
      session.wait_until("const r = (() => {" + snapshot_row("before edit") + "})(); return r !== null;", true, kPageWait));
  const json snapshots = ok_of(session.invoke("list_snapshots", {{"gameId", game_id}}));
  ASSERT_EQ(snapshots.size(), 1u) << snapshots;
  const std::string file_count = std::to_string(snapshots[0]["file_count"].get<std::uint64_t>());
  EXPECT_NE(file_count, "0");
  ASSERT_TRUE(session.wait_until(snapshot_row("before edit"), json::array({"before edit", file_count}), kPageWait));
  ASSERT_TRUE(screenshots_in_languages_and_themes(session, "detail-snapshots", [&](const std::string& locale) {
    return session.wait_until(has_text(locale == "en" ? "Preview restore" : "恢复预览"), true, kPageWait);
  }));

  // An edited file comes back by the restore plan.
  write_file(game_root / "Game.exe", "MZ changed");
  ASSERT_TRUE(click_text_button(session, "恢复预览"));
  ASSERT_TRUE(click_in_dialog(session, "批准并执行"));
  ASSERT_TRUE(session.wait_until(kDialogs, 0, kPageWait));
  EXPECT_EQ(sha256_hex(read_file(game_root / "Game.exe")), sha256_hex(exe));

  // A folder outside the data root registered as a user root, then offered by the file browser.
  ASSERT_TRUE(click_control(session, "tab", "诊断"));
  ASSERT_TRUE(session.wait_until(has_text("尚未运行诊断"), true, kPageWait));
  // The adapter's only user root is chosen from the card's list without a choice.
  ASSERT_TRUE(session.wait_until(kRootChoices, json::array({"user-saves"}), kPageWait));
  ASSERT_TRUE(type_text(session, "本机目录完整路径", saves.string()));
  ASSERT_TRUE(click_button(session, "添加目录"));
  ASSERT_TRUE(wait_for_notice(session, "用户目录已添加"));
  ASSERT_TRUE(click_control(session, "tab", "文件"));
  ASSERT_TRUE(session.wait_until(
      "return [...document.querySelectorAll('.files-root option')].map((o) => o.textContent.split(' · ')[0]);",
      json::array({"游戏目录", "user-saves"}), kPageWait));
  ASSERT_TRUE(session.wait_until(has_text("浏览根目录"), true, kPageWait));

  // Once in English.
  ASSERT_TRUE(set_language(session, "en"));
  ASSERT_TRUE(session.wait_until(has_text("Game details"), true, kPageWait));
  ASSERT_TRUE(set_language(session, "zh-CN"));
}

// A Windows game of Steam run by Proton keeps Plugins.txt in its prefix: the card lists the
// adapter's user roots with their hints, the folder picker opens in the prefix's user folder,
// and the chosen folder is registered, in a window started in Chinese and in one started in
// English. The picker is answered through the test dialog hook.
class UserRootScene : public ::testing::TestWithParam<WindowTexts> {};

TEST_P(UserRootScene, AUserRootFromTheCardsListWithThePickerInTheGamesPrefix) {
  const WindowTexts& texts = GetParam();
  vlm::testing::TempDir work;
  const fs::path home = work.path() / "home";
  fs::create_directories(home);
  const auto gaming = vlm::testing::make_gaming_home(fs::canonical(home));
  const fs::path answers = work.path() / "dialog";
  write_file(answers / "answers.json", json::array({gaming.plugins_folder.string()}).dump());

  DesktopSession session(
      SessionOptions{.environment = {"LANGUAGE=" + texts.language, "LANG=C.UTF-8", "HOME=" + gaming.home.string(),
                                     "VLM_TEST_DIALOG_ANSWERS=" + answers.string()}});
  ASSERT_TRUE(click_button(session, texts.exit_guide));
  ASSERT_NO_FATAL_FAILURE(install_sample_adapter(session, [](json& adapter) {
    adapter["markers"][0]["path"] = "SkyrimSE.exe";
    adapter["steamAppId"] = "489830";
    adapter["installRoots"].push_back({{"id", "plugins"},
                                       {"kind", "registered_user"},
                                       {"relativePath", "."},
                                       {"platforms", {"windows"}},
                                       {"discoveryHints", {"%LOCALAPPDATA%/Skyrim Special Edition (Plugins.txt)"}},
                                       {"notes", ""}});
    adapter["installRoots"].push_back({{"id", "saves"},
                                       {"kind", "registered_user"},
                                       {"relativePath", "."},
                                       {"platforms", {"windows"}},
                                       {"discoveryHints", {"Documents/My Games/Skyrim Special Edition/Saves"}},
                                       {"notes", ""}});
  }));
  ASSERT_NO_FATAL_FAILURE(add_game_through_library(session, gaming.skyrim.parent_path(), gaming.skyrim, texts));
  ASSERT_TRUE(open_game_detail(session, texts));
  ASSERT_TRUE(click_control(session, "tab", texts.diagnostics));

  // The list, with the first root's hint; the picker starts in the prefix's user folder.
  ASSERT_TRUE(session.wait_until(kRootChoices, json::array({"plugins", "saves"}), kPageWait));
  ASSERT_TRUE(session.wait_until(has_text("%LOCALAPPDATA%/Skyrim Special Edition (Plugins.txt)"), true, kPageWait));
  ASSERT_TRUE(click_button(session, texts.choose_folder));
  ASSERT_TRUE(session.wait_until("return [...document.querySelectorAll('section.user-roots input')].map((i) => i.value);",
                                 json::array({gaming.plugins_folder.string()}), kPageWait));
  const json call = json::parse(read_file(answers / "calls.jsonl"));
  EXPECT_EQ(call["defaultPath"], gaming.skyrim_user_folder.string());
  EXPECT_EQ(call["directory"], true);
  ASSERT_TRUE(click_button(session, texts.add_folder));
  ASSERT_TRUE(wait_for_notice(session, texts.folder_added));
  ASSERT_TRUE(session.wait_until(kRegisteredRoots, json::array({"plugins|" + gaming.plugins_folder.string()}), kPageWait));
  EXPECT_EQ(ok_of(session.invoke("list_user_roots", {{"gameId", ok_of(session.invoke("list_games"))[0]["id"]}})),
            (json{{"plugins", gaming.plugins_folder.string()}}));

  if (texts.language != kChinese.language) return;
  ASSERT_TRUE(screenshots_in_languages_and_themes(session, "detail-user-roots", [&](const std::string& locale) {
    return session.wait_until(has_text(locale == "en" ? "User-managed folders" : "用户管理目录"), true, kPageWait) &&
           session.wait_until(has_text(locale == "en" ? "Choose folder…" : "选择目录…"), true, kPageWait);
  }));
}

INSTANTIATE_TEST_SUITE_P(GameDetailTabs, UserRootScene, ::testing::Values(kChinese, kEnglish),
                         [](const auto& info) { return info.param.language == "en" ? "English" : "Chinese"; });

// WebDriver's codes of the Home and End keys.
const std::string kHomeKey = "\uE011";
const std::string kEndKey = "\uE010";
const std::string kTabKey = "\uE004";
const std::string kEnterKey = "\uE007";

// Presses and releases `key` as the keyboard does, on whatever has the focus.
void press_key(DesktopSession& session, const std::string& key) {
  session.post("/actions", {{"actions", json::array({{{"type", "key"},
                                                      {"id", "keyboard"},
                                                      {"actions", json::array({{{"type", "keyDown"}, {"value", key}},
                                                                               {{"type", "keyUp"}, {"value", key}}})}}})}});
}

// A folder one entry past what the back end reads in one page, far more rows than the window holds.
TEST(GameDetailTabs, AFolderPastOnePageShowsItsLastEntryAndItsSearchReachesIt) {
  vlm::testing::TempDir work;
  const fs::path library = work.path() / "Library";
  const fs::path game_root = library / "Sample Game";
  write_file(game_root / "Game.exe", "MZ sample");
  // With the game's own file, 2,001 entries: the last of them is "t01999.dds".
  for (int i = 0; i < 2000; ++i) {
    std::ostringstream name;
    name << "t" << std::setw(5) << std::setfill('0') << i << ".dds";
    write_file(game_root / name.str(), "");
  }

  DesktopSession session(SessionOptions{.environment = {"LANGUAGE=zh_CN", "LANG=C.UTF-8"}});
  ASSERT_TRUE(click_button(session, "退出引导"));
  install_sample_adapter(session, [](json&) {});
  add_game_through_library(session, library, game_root);
  ASSERT_TRUE(open_game_detail(session));
  ASSERT_TRUE(click_control(session, "tab", "文件"));
  ASSERT_TRUE(session.wait_until(file_tree_has("t00000.dds"), true, kPageWait));
  ASSERT_TRUE(session.wait_until(has_text("共 2,001 项"), true, kPageWait));
  // Only the rows in view are drawn, each saying its place among the folder's entries.
  const json drawn = session.execute(
      "const rows = [...document.querySelectorAll('[role=tree] [role=treeitem]')];"
      " return {count: rows.length, setsize: rows[0]?.getAttribute('aria-setsize')};");
  EXPECT_LT(drawn["count"].get<int>(), 200) << drawn;
  EXPECT_EQ(drawn["setsize"], "2001") << drawn;
  EXPECT_FALSE(session.execute(file_tree_has("t01999.dds")).get<bool>());

  // Scrolled to its end, the folder reads on and shows its last entry.
  ASSERT_TRUE(session.wait_until(
      "const box = document.querySelector('.main-area'); box.scrollTop = box.scrollHeight;"
      " return [...document.querySelectorAll('.file-row .file-name-text')].some((e) => e.textContent === 't01999.dds');",
      true, kPageWait));
  session.screenshot("files-tab-last-of-2001");

  // The tree's keys move its active row over rows not drawn yet, and scroll it into view.
  ASSERT_TRUE(click_file_row(session, "t01999.dds"));
  const std::string active_in_view =
      "const tree = document.querySelector('[role=tree]'); const row = document.getElementById(tree.getAttribute('aria-activedescendant'));"
      " if (!row || document.activeElement !== tree) return null; const r = row.getBoundingClientRect();"
      " const box = document.querySelector('.main-area').getBoundingClientRect();"
      " return r.top >= box.top && r.bottom <= box.bottom ? row.querySelector('.file-name-text').textContent : null;";
  // What the check saw, for a failure's message.
  const std::string active_row =
      "const tree = document.querySelector('[role=tree]'); const id = tree.getAttribute('aria-activedescendant');"
      " const row = id && document.getElementById(id); const box = document.querySelector('.main-area').getBoundingClientRect();"
      " return {focus: document.activeElement?.className || document.activeElement?.tagName, id, drawn: !!row,"
      " row: row ? [row.getBoundingClientRect().top, row.getBoundingClientRect().bottom] : null, box: [box.top, box.bottom],"
      " scrollTop: document.querySelector('.main-area').scrollTop, list: tree.getBoundingClientRect().top - box.top + document.querySelector('.main-area').scrollTop};";
  // A click makes the row active where it lies; End keeps it so and brings it wholly into view.
  press_key(session, kEndKey);
  ASSERT_TRUE(session.wait_until(active_in_view, "t01999.dds", kPageWait)) << session.execute(active_row);
  press_key(session, kHomeKey);
  ASSERT_TRUE(session.wait_until(active_in_view, "Game.exe", kPageWait)) << session.execute(active_row);
  press_key(session, kEndKey);
  ASSERT_TRUE(session.wait_until(active_in_view, "t01999.dds", kPageWait)) << session.execute(active_row);

  // A search finds a file past the first page, read afresh after the page was loaded again.
  ASSERT_TRUE(load_page_again(session));
  ASSERT_TRUE(open_game_detail(session));
  ASSERT_TRUE(click_control(session, "tab", "文件"));
  ASSERT_TRUE(session.wait_until(file_tree_has("t00000.dds"), true, kPageWait));
  ASSERT_TRUE(type_text(session, "搜索已展开目录…", "t01999"));
  ASSERT_TRUE(
      session.wait_until("return [...document.querySelectorAll('.file-row .file-name-text')].map((e) => e.textContent);",
                         json::array({"t01999.dds"}), kPageWait));
  ASSERT_TRUE(click_file_row(session, "t01999.dds"));
  ASSERT_TRUE(session.wait_until(has_text("文件为空"), true, kPageWait));
  session.screenshot("files-tab-search-past-first-page");
}

// Makes the sample game's folder `game_root`, registers it, and installs `count` mods into it through
// the commands the page uses, each a lone .pak file named "Mod <i>" (the last made is the table's
// first row).
void add_game_of_many_mods(DesktopSession& session, const fs::path& game_root, int count) {
  write_file(game_root / "Game.exe", "MZ sample");
  install_sample_adapter(session, [](json&) {});
  ok_of(session.invoke("register_game", {{"directory", game_root.string()}, {"adapterSlug", "sample-game"}}));
  const std::string game_id = ok_of(session.invoke("list_games"))[0]["id"];
  install_lone_pak_mods(session, game_id, count, 0, [](int) { return std::string("mod\n"); });
}

// A mods table far longer than the window, turned down and back with the wheel, then its scroll bar
// dragged to the bottom and back to the top a frame at a time, as a hand drags it. Rows first drawn
// on the way are shorter than the list guessed: the list's place is corrected for them only where
// that keeps the user's own, so the drag ends at the top, the first row in view.
TEST(GameDetailTabs, AModsTableDraggedBackToItsTopEndsAtItsTop) {
  vlm::testing::TempDir work;
  DesktopSession session(SessionOptions{.environment = {"LANGUAGE=zh_CN", "LANG=C.UTF-8"}});
  ASSERT_TRUE(click_button(session, "退出引导"));
  ASSERT_NO_FATAL_FAILURE(add_game_of_many_mods(session, work.path() / "Sample Game", 500));
  ASSERT_TRUE(open_game_detail(session));
  ASSERT_TRUE(session.wait_until("return document.querySelectorAll('tbody tr[data-index]').length > 0;", true, kPageWait));

  const json dragged = session.execute_async(R"(
const box = document.querySelector('.main-area');
const frame = () => new Promise((r) => requestAnimationFrame(r));
const drag = async (frames, place) => { for (let i = 1; i <= frames; i++) { box.scrollTop = place(i); await frame(); } };
(async () => {
  // A turn of the wheel down and back, then the bar dragged to the bottom and back.
  await drag(60, (i) => i * 120);
  await drag(60, (i) => (60 - i) * 120);
  await drag(60, (i) => Math.round(((box.scrollHeight - box.clientHeight) * i) / 60));
  const high = box.scrollTop;
  await drag(60, (i) => Math.round((high * (60 - i)) / 60));
  await frame();
  await frame();
  const first = document.querySelector('tbody tr[data-index="0"]');
  const view = box.getBoundingClientRect();
  const inView = !!first && first.getBoundingClientRect().top >= view.top && first.getBoundingClientRect().bottom <= view.bottom;
  return {high, top: box.scrollTop, inView};
})().then(done, (e) => done(String(e)));
)");
  ASSERT_TRUE(dragged.is_object()) << dragged;
  EXPECT_GT(dragged["high"].get<double>(), 5000) << dragged;
  EXPECT_EQ(dragged["top"], 0) << dragged;
  EXPECT_EQ(dragged["inView"], true) << dragged;
}

// A row's switch focused, then the mods table scrolled far away as the wheel turns it: the row stays
// in the page with the focus, and the next key acts from it. Tab brings the table back to the row and
// moves on to its next control, the tag editor, which Enter opens for that very mod.
TEST(GameDetailTabs, AFocusedModRowKeepsTheFocusWhileTheTableScrollsFarAway) {
  vlm::testing::TempDir work;
  DesktopSession session(SessionOptions{.environment = {"LANGUAGE=zh_CN", "LANG=C.UTF-8"}});
  ASSERT_TRUE(click_button(session, "退出引导"));
  // The sidebar kept open, as after the user opened it on a narrow window.
  session.execute("localStorage.setItem('vlm.sidebar', 'open'); return true;");
  ASSERT_TRUE(load_page_again(session));
  ASSERT_NO_FATAL_FAILURE(add_game_of_many_mods(session, work.path() / "Sample Game", 400));
  ASSERT_TRUE(open_game_detail(session));
  const std::string name = "Mod 397";
  ASSERT_TRUE(session.wait_until("const s = document.querySelector('[role=switch][aria-label=' + JSON.stringify(" +
                                     json(name).dump() +
                                     ") + ']'); if (!s) return false; s.focus(); return document.activeElement === s;",
                                 true, kPageWait));

  // The table turned far past the row a notch a frame, as the wheel turns it (the driver's own wheel
  // moves the page by one notch only, however often it is turned).
  const json turned = session.execute_async(R"(
const box = document.querySelector('.main-area');
const frame = () => new Promise((r) => requestAnimationFrame(r));
(async () => {
  for (let i = 0; i < 60; i++) {
    box.scrollTop += 400;
    await frame();
  }
  await frame();
  await frame();
  const focused = document.activeElement;
  const row = focused?.closest('tr');
  const first = document.querySelector('tbody tr[data-index]:not([data-index="2"])');
  return {scrollTop: box.scrollTop, focused: focused?.getAttribute('aria-label') ?? focused?.tagName ?? null,
          rowIndex: row?.getAttribute('aria-rowindex') ?? null, windowFrom: Number(first?.getAttribute('data-index')),
          bodyRows: [...document.querySelectorAll('tbody > *')].every((e) => e.tagName === 'TR')};
})().then(done, (e) => done(String(e)));
)");
  ASSERT_TRUE(turned.is_object()) << turned;
  EXPECT_GT(turned["scrollTop"].get<double>(), 15000) << turned;
  EXPECT_EQ(turned["focused"], name) << turned;
  EXPECT_EQ(turned["rowIndex"], "4") << turned;
  EXPECT_GT(turned["windowFrom"].get<int>(), 100) << turned;
  EXPECT_EQ(turned["bodyRows"], true) << turned;

  // Tab: the row's next control, with the row back in view.
  press_key(session, kTabKey);
  const std::string focused_in_view =
      "const f = document.activeElement; const row = f?.closest('tr'); if (!row) return null;"
      " const r = row.getBoundingClientRect(); const box = document.querySelector('.main-area').getBoundingClientRect();"
      " return r.top >= box.top && r.bottom <= box.bottom ? row.querySelector('.mod-name-text').textContent + '|' + f.getAttribute('aria-label') : null;";
  ASSERT_TRUE(session.wait_until(focused_in_view, name + "|编辑 Mod 标签", kPageWait)) << session.execute(focused_in_view);
  ASSERT_TRUE(audit_in_every_look(session, "detail-mods-focus-kept", [&](const std::string& locale) {
    return session.wait_until(focused_in_view, name + (locale == "en" ? "|Edit mod tags" : "|编辑 Mod 标签"), kPageWait);
  }));

  // Enter opens the tag editor of that mod.
  press_key(session, kEnterKey);
  ASSERT_TRUE(session.wait_until(
      "const d = document.querySelector('[role=dialog]'); return d ? d.textContent.includes('编辑 Mod 标签') && d.textContent.includes(" +
          json(name).dump() + ") : false;",
      true, kPageWait));
  session.screenshot("detail-mods-focus-kept-tag-editor");
}

TEST(GameDetailTabs, DiagnosisReportPagesAndStops) {
  vlm::testing::TempDir work;
  const fs::path library = work.path() / "Library";
  const fs::path game_root = library / "Sample Game";
  write_file(game_root / "Game.exe", "MZ sample");
  fs::create_directories(game_root / "Data");
  // 150 lines: the diagnosis reads 64 per page, so three pages. A dependency hint on the first
  // page, a loader hint on the second.
  std::string log;
  for (int k = 1; k <= 150; ++k) {
    if (k == 1) {
      log += "[12:00:00] Missing dependency: foo-lib\n";
    } else if (k == 70) {
      log += "[12:00:05] Mod bar failed to load\n";
    } else {
      log += "[12:00:01] step " + std::to_string(k) + " ok\n";
    }
  }
  write_file(game_root / "logs" / "game.log", log);

  DesktopSession session(SessionOptions{.environment = {"LANGUAGE=zh_CN", "LANG=C.UTF-8"}});
  ASSERT_TRUE(click_button(session, "退出引导"));
  ASSERT_NO_FATAL_FAILURE(install_sample_adapter(session, [](json& adapter) {
    json entry = {{"root", "game-root"}, {"path", "logs/game.log"}};
    entry["platforms"] = json::array({"windows"});
    adapter["logPaths"] = json::array({entry});
  }));
  ASSERT_NO_FATAL_FAILURE(add_game_through_library(session, library, game_root));
  ASSERT_TRUE(open_game_detail(session));
  ASSERT_TRUE(click_control(session, "tab", "诊断"));
  ASSERT_TRUE(session.wait_until(has_text("尚未运行诊断"), true, kPageWait));

  // The first page: the report with its evidence, and the way to the next page.
  ASSERT_TRUE(click_text_button(session, "开始诊断"));
  ASSERT_TRUE(session.wait_until(has_text("已发现诊断线索"), true, kPageWait));
  ASSERT_TRUE(session.wait_until(kEvidenceTexts, json::array({"[12:00:00] Missing dependency: foo-lib"}), kPageWait));
  ASSERT_TRUE(session.wait_until(has_text("日志提示可能缺少依赖或存在不兼容依赖；未解算版本或自动下载"), true, kPageWait));
  ASSERT_TRUE(screenshots_in_languages_and_themes(session, "detail-diagnostics", [&](const std::string& locale) {
    return session.wait_until(has_text(locale == "en" ? "Diagnostic leads found" : "已发现诊断线索"), true, kPageWait);
  }));

  // The next page replaces the report with its own evidence.
  ASSERT_TRUE(click_text_button(session, "下一批诊断"));
  ASSERT_TRUE(session.wait_until(kEvidenceTexts, json::array({"[12:00:05] Mod bar failed to load"}), kPageWait));

  // Stopping ends the run and leaves the shown report.
  ASSERT_TRUE(click_text_button(session, "停止诊断"));
  ASSERT_TRUE(session.wait_until(
      "return [...document.querySelectorAll('button')].some((b) => ['下一批诊断', '停止诊断'].includes(b.textContent.trim()));",
      false, kPageWait));
  ASSERT_TRUE(session.wait_until(kEvidenceTexts, json::array({"[12:00:05] Mod bar failed to load"}), kPageWait));
  EXPECT_TRUE(session.wait_until(has_text("已发现诊断线索"), true, kPageWait));
  EXPECT_TRUE(session.wait_until(has_text("开始诊断"), true, kPageWait));
}

}  // namespace
}  // namespace vlm::e2e
