// The pages with the names and folders real users have, in the real window, measured in every look
// (1024x680 and 1440x920, English and Chinese, light and dark) and kept as pictures: a data root of
// 118 characters on a second drive, a game library folder of 97 typed into the scan dialog, two
// games named with 117 Latin characters and with 70 Chinese ones (no spaces), files named with 102
// Latin and 46 Chinese characters at the top of each game folder and 8 folders deep, snapshot labels
// of 116 and 47 characters, a mod archive of a long name, and a deep long file moved to the trash
// through the files tab. Every value is made here, below a folder of the test's own, and padded to
// its length whatever the machine's temporary folder is.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "support/desktop_session.hpp"
#include "fakes/catalog_fake.hpp"
#include "fakes/chat_completions_fake.hpp"
#include "fakes/temp_dir.hpp"
#include "support/page_audit.hpp"
#include "support/page_helpers.hpp"
#include "support/value_reading.hpp"

namespace vlm::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using vlm::testing::CatalogFake;
using vlm::testing::ChatCompletionsFake;
using vlm::testing::ScriptedReply;
using vlm::testing::ToolCallPiece;

const fs::path kFixtures = fs::path(VLM_E2E_FIXTURES_DIR);

constexpr std::size_t kDataRootLength = 118;
constexpr std::size_t kLibraryLength = 97;
// The program keeps its data in this folder of $XDG_DATA_HOME.
constexpr std::string_view kAppFolder = "com.marrowick.vlm";
// A storage move puts the data root in this folder of the one chosen.
constexpr std::string_view kMovedRootName = "Velmora";

const std::string kLatinGame =
    "The Chronicles of the Ashen Crown Remastered Definitive Edition with Every Expansion and the Complete Soundtrack Pack";
const std::string kCjkGame =
    "星辰大海远征记之失落的古代王国与永恒之塔的最终决战完全版含全部扩展内容及原声音乐典藏纪念特别版第二季度更新补丁合集年度精选豪华版本数字珍藏版";
const std::string kLatinFile =
    "HighResolution_Character_Armor_Leather_Diffuse_Normal_Specular_Roughness_Texture_Pack_4K_Ultra_v21.dds";
const std::string kCjkFile = "高清角色皮革盔甲漫反射法线高光粗糙度纹理包超高画质第二版本安装说明与更新日志常见问题.txt";
const std::string kLatinLabel =
    "Before installing the high resolution texture pack and the complete armour overhaul with all optional patches loaded";
const std::string kCjkLabel =
    "安装高清纹理包与全套盔甲重制及所有可选补丁之前的完整游戏目录备份快照第一版本存档与全部设置文件";
const std::string kArchive =
    "HighResolution_Character_Armor_Leather_Diffuse_Normal_Specular_Roughness_Texture_Pack_4K_Ultra_v21.zip";
// Mods nest this deep: the long files lie in the last of these folders too.
const std::array<std::string, 8> kDeepFolders{"data",  "Textures", "Characters", "HighResolution",
                                              "Armor", "Leather",  "Variants",   "Worn"};
// What the padded folders are named after, in ASCII words (a character a byte).
constexpr std::string_view kDataWords =
    "Mod manager data of mine kept apart from the system drive with every snapshot and download";
constexpr std::string_view kLibraryWords = "SteamLibrary of the modded games I keep on the second drive sorted by year";
const std::string kLatinFileText = "DDS texture of the leather armour, worn variant";
const std::string kCjkFileText = "安装前请先备份存档，并按顺序加载全部可选补丁。";

// The archive `archive` made by the real 7-Zip of the folder Textures in `source`.
void zip_textures(const fs::path& source, const fs::path& archive) {
  fs::create_directories(archive.parent_path());
  const std::string command = "cd '" + source.string() + "' && 7zz a -tzip '" + archive.string() + "' Textures >/dev/null";
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
}

// The text of `zh` in the look's language.
struct Text {
  std::string zh, en;
  const std::string& in(const std::string& locale) const { return locale == "en" ? en : zh; }
};

// A value shown the same in both languages: a name, a path, a label.
Text value(const std::string& text) { return {text, text}; }

// The values, made below a folder of the test's own, their lengths checked, and the fake every
// session talks to.
struct LongValues {
  LongValues() {
    base = fs::canonical(work.path());
    const fs::path drive = base / "Second Drive";
    data_home = path_of_length(drive, kDataWords, kDataRootLength - kAppFolder.size() - 1);
    data_root = data_home / kAppFolder;
    library = path_of_length(drive / "Games", kLibraryWords, kLibraryLength);
    latin_game = library / kLatinGame;
    cjk_game = library / kCjkGame;
    move_parent = path_of_length(drive / "Moved", kDataWords, kDataRootLength - kMovedRootName.size() - 1);
    move_target = move_parent / kMovedRootName;
    fs::create_directories(data_home);
    fs::create_directories(move_parent);
    for (const fs::path& game : {latin_game, cjk_game}) {
      write_file(game / "Game.exe", "MZ");
      for (const fs::path& folder : {game, deep_folder(game)}) {
        write_file(folder / kLatinFile, kLatinFileText + "\n");
        write_file(folder / kCjkFile, kCjkFileText + "\n");
      }
    }
    archive = base / "Downloads" / kArchive;
    const fs::path source = base / "archive-source";
    write_file(source / "Textures" / kLatinFile, kLatinFileText + "\n");
    zip_textures(source, archive);
    answers = base / "dialog";
    fs::create_directories(answers);

    expect_lengths();

    // The scan dialog and the plug-in center ask the maker platform's catalog.
    catalog.set_games(read_file(kFixtures / "catalog" / "games.json"));
    catalog.start();
  }

  // The values have the lengths they stand for, whatever folder they were made in.
  void expect_lengths() const {
    EXPECT_EQ(characters(data_root.string()), kDataRootLength) << data_root;
    EXPECT_EQ(characters(move_target.string()), kDataRootLength) << move_target;
    EXPECT_EQ(characters(library.string()), kLibraryLength) << library;
    EXPECT_EQ(characters(kLatinGame), 117u);
    EXPECT_EQ(characters(kCjkGame), 70u);
    EXPECT_EQ(characters(kLatinFile), 102u);
    EXPECT_EQ(characters(kCjkFile), 46u);
    EXPECT_EQ(characters(kLatinLabel), 116u);
    EXPECT_EQ(characters(kCjkLabel), 47u);
    EXPECT_EQ(characters(kArchive), 102u);
  }

  // The folder 8 deep in `game` that holds the long files too.
  static fs::path deep_folder(const fs::path& game) {
    fs::path folder = game;
    for (const auto& name : kDeepFolders) folder /= name;
    return folder;
  }

  // Started in Chinese on the data root above, with the file chooser answered from `answers` and
  // the maker platform's catalog at the fake.
  SessionOptions session_options() {
    return SessionOptions{.environment = {"LANGUAGE=zh_CN", "LANG=C.UTF-8", "XDG_DATA_HOME=" + data_home.string(),
                                          "VLM_TEST_DIALOG_ANSWERS=" + answers.string(),
                                          "VLM_TEST_MANAGER_CATALOG=https://127.0.0.1:" + std::to_string(catalog.port()),
                                          "VLM_TEST_CA_BUNDLE=" + catalog.ca_bundle()}};
  }

  // The file chooser's next answer.
  void answer_chooser_with(const fs::path& path) const {
    write_file(answers / "answers.json", json::array({path.string()}).dump());
  }

  vlm::testing::TempDir work;
  CatalogFake catalog;
  fs::path base, data_home, data_root, library, latin_game, cjk_game, move_parent, move_target, archive, answers;
};

// Nothing a user reaches scrolls sideways: the page area, the guide's step area, any dialog.
const std::vector<std::string> kNoSidewaysScroll = {".main-area", ".onboarding-main", "[role=dialog]"};

AuditOptions look_options(std::vector<std::string> in_view = {}) {
  return AuditOptions{.in_view = std::move(in_view), .no_sideways_scroll = kNoSidewaysScroll};
}
// A dialog's own buttons lie in view, uncovered.
const AuditOptions kDialogLook = look_options({"[role=dialog] .modal-footer button"});
const AuditOptions kPageLook = look_options({".page-header button"});

// What a view shows once it is ready in a language.
struct Ready {
  // Anywhere on the page.
  std::vector<Text> texts;
  // Controls by their accessible names: buttons of the page, enabled buttons of the topmost dialog.
  std::vector<Text> buttons;
  std::vector<Text> dialog_buttons;
  // Scripts returning true, the same in both languages.
  std::vector<std::string> scripts;
};

// A script returning true while the topmost dialog has an enabled button named `name`.
std::string dialog_has_button(const std::string& name) {
  return "const dialogs = [...document.querySelectorAll('[role=dialog]')]; const top = dialogs[dialogs.length - 1];"
         " return !!top && [...top.querySelectorAll('button')].some((b) => (b.getAttribute('aria-label') || b.textContent).trim() === " +
         json(name).dump() + " && !b.disabled);";
}

bool shows(DesktopSession& session, const std::string& locale, const Ready& ready) {
  std::vector<std::string> scripts = ready.scripts;
  for (const auto& text : ready.texts) scripts.push_back(has_text(text.in(locale)));
  for (const auto& name : ready.buttons) scripts.push_back(has_button(name.in(locale)));
  for (const auto& name : ready.dialog_buttons) scripts.push_back(dialog_has_button(name.in(locale)));
  return std::ranges::all_of(scripts,
                             [&](const std::string& script) { return session.wait_until(script, true, kPageWait); });
}

// The look's options with the values of other scripts this file gives the pages, which the pages
// show as they are in every language.
AuditOptions with_given_values(AuditOptions options);

// Audits the view in every look, each look once the view is ready in its language.
void tour(DesktopSession& session, const std::string& name, const Ready& ready, const AuditOptions& options) {
  ASSERT_TRUE(audit_in_every_look(
      session, "long-" + name, [&](const std::string& locale) { return shows(session, locale, ready); },
      with_given_values(options)));
}

std::string dialogs_open(int count) {
  return "return document.querySelectorAll('[role=dialog]').length === " + std::to_string(count) + ";";
}

// Waits for plan review, measures it in every look as `name` (none when empty) with `texts` beside
// its own, approves the plan and waits until its transaction is in (`notice`).
void review_and_approve(DesktopSession& session, const std::string& name, std::vector<Text> texts = {},
                        const std::string& notice = "文件事务已提交") {
  ASSERT_TRUE(session.wait_until(dialog_has_button("批准并执行"), true, kPageWait));
  if (!name.empty()) {
    texts.push_back({"确认文件变更", "Confirm file changes"});
    tour(session, name, {.texts = std::move(texts), .dialog_buttons = {{"批准并执行", "Approve and run"}}}, kDialogLook);
  }
  ASSERT_TRUE(click_in_dialog(session, "批准并执行"));
  ASSERT_TRUE(session.wait_until(dialogs_open(0), true, kPageWait));
  ASSERT_TRUE(wait_for_notice(session, notice));
}

// Registers both games behind the page's back.
void register_games(DesktopSession& session, const LongValues& values) {
  for (const fs::path& game : {values.latin_game, values.cjk_game}) {
    const json registered = session.invoke("register_game", {{"directory", game.string()}});
    ASSERT_TRUE(registered.contains("ok")) << registered;
  }
}

// Past the guide, with the sidebar kept open (the user's choice below 1100 pixels).
void leave_the_guide(DesktopSession& session) {
  ASSERT_TRUE(click_button(session, "退出引导"));
  session.execute("localStorage.setItem('vlm.sidebar', 'open'); return true;");
  // The page reads the choice, and games registered behind its back, once it loads again.
  ASSERT_TRUE(load_page_again(session));
}

// Past the guide with both games registered. The page judges from its first reading of the
// database whether this is a first run, a folder with games being none: the games go in once the
// guide shows, or a slow first reading would open the library with no guide to leave.
void enter_with_games(DesktopSession& session, const LongValues& values) {
  ASSERT_TRUE(session.wait_until(has_button("退出引导"), true, kPageWait));
  ASSERT_NO_FATAL_FAILURE(register_games(session, values));
  ASSERT_NO_FATAL_FAILURE(leave_the_guide(session));
}

std::string game_id_of(DesktopSession& session, const std::string& name) {
  for (const auto& game : ok_of(session.invoke("list_games"))) {
    if (game["name"] == name) return game["id"];
  }
  ADD_FAILURE() << "no game named " << name;
  return {};
}

std::string page_title_is(const std::string& title) {
  return "return document.querySelector('.page-title')?.textContent === " + json(title).dump() + ";";
}

// Opens the game's detail page from its library card.
void open_game(DesktopSession& session, const std::string& name) {
  ASSERT_TRUE(click_button(session, "游戏库"));
  ASSERT_TRUE(session.wait_until(
      "const b = [...document.querySelectorAll('button.game-card-open')].find((e) => e.querySelector('.game-card-name')?.textContent === " +
          json(name).dump() + "); if (!b) return false; b.click(); return true;",
      true, kPageWait));
  ASSERT_TRUE(session.wait_until(page_title_is(name), true, kPageWait));
}

// Clicks `item` in the menu of the library card of the game `name`.
bool click_card_menu(DesktopSession& session, const std::string& name, const std::string& item) {
  return session.wait_until(
             "const card = [...document.querySelectorAll('li.game-card')].find((c) => c.querySelector('.game-card-name')?.textContent === " +
                 json(name).dump() +
                 "); const b = card?.querySelector('button[aria-label=\"更多操作\"]');"
                 " if (!b || b.disabled) return false; b.click(); return true;",
             true, kPageWait) &&
         click_control(session, "menuitem", item);
}

// The storage panel's move to the folder of the same length as the data root, measured as `name`
// and left.
void tour_storage_move(DesktopSession& session, const LongValues& values, const std::string& name) {
  values.answer_chooser_with(values.move_parent);
  ASSERT_TRUE(click_button(session, "更改存储目录"));
  tour(session, name,
       {.texts = {{"迁移存储目录", "Move storage folder"}, value(values.move_target.string())},
        .dialog_buttons = {{"迁移并重启", "Move and restart"}}},
       kDialogLook);
  ASSERT_TRUE(close_dialog(session, "取消"));
}

// The game's files tab opened down to its deep folder.
void open_deep_folder(DesktopSession& session) {
  ASSERT_TRUE(click_control(session, "tab", "文件"));
  for (std::size_t depth = 0; depth < kDeepFolders.size(); ++depth) {
    ASSERT_TRUE(click_file_row(session, kDeepFolders[depth], static_cast<int>(depth))) << kDeepFolders[depth];
  }
}

// Selects the deep file `name` and waits for its details and its preview.
void select_deep_file(DesktopSession& session, const std::string& name, const std::string& text) {
  ASSERT_TRUE(click_file_row(session, name, static_cast<int>(kDeepFolders.size())));
  ASSERT_TRUE(session.wait_until("return document.querySelector('.files-details dd.file-name-text')?.textContent;", name,
                                 kPageWait));
  ASSERT_TRUE(session.wait_until("return [...document.querySelectorAll('.file-preview-text')].map((e) => e.textContent);",
                                 json::array({text}), kPageWait));
}

// The selected file in its details card: name, path and preview.
Ready selected_file(const fs::path& path, const std::string& text) {
  return Ready{.texts = {{"文件详情", "File details"}, {"文件预览", "File preview"}, value(path.string()), value(text)},
               .buttons = {{"复制文件路径", "Copy file path"}, {"移入回收站", "Move to trash"}}};
}

// Moves the deep Latin file of the game open on its files tab to the trash through plan review,
// measured as `review` (none when empty).
void trash_deep_file(DesktopSession& session, const fs::path& game, const std::string& review = "") {
  ASSERT_NO_FATAL_FAILURE(select_deep_file(session, kLatinFile, kLatinFileText));
  ASSERT_TRUE(click_button(session, "移入回收站"));
  ASSERT_NO_FATAL_FAILURE(
      review_and_approve(session, review, {value((LongValues::deep_folder(game) / kLatinFile).string())}));
}

// Each test starts the program on the values, in Chinese, at the guide's first step.
class LongValuePages : public ::testing::Test {
 protected:
  LongValues values;
  DesktopSession session{values.session_options()};
};

TEST_F(LongValuePages, TheFirstUseGuideShowsALongDataRootOnEveryStep) {
  EXPECT_EQ(ok_of(session.invoke("get_bootstrap_state"))["dataRoot"], values.data_root.string());
  const auto step_look = look_options({".onboarding-main .card-actions button"});
  const auto step = [&](const std::string& title) {
    return session.wait_until("return document.querySelector('[aria-current=step]')?.textContent;", title, kPageWait);
  };

  ASSERT_TRUE(step("设置数据存储目录"));
  tour(session, "guide-storage",
       {.texts = {{"当前存储目录", "Current storage folder"}, value(values.data_root.string())},
        .buttons = {{"下一步", "Next"}}},
       step_look);

  // The move to a folder of the same length, as the step offers it.
  ASSERT_NO_FATAL_FAILURE(tour_storage_move(session, values, "guide-move"));

  ASSERT_TRUE(click_button(session, "下一步"));
  ASSERT_TRUE(step("配置 AI 模型服务"));
  tour(session, "guide-model",
       {.buttons = {{"上一步", "Back"}, {"跳过配置", "Skip setup"}, {"保存并继续", "Save and continue"}}}, step_look);

  ASSERT_TRUE(click_button(session, "跳过配置"));
  ASSERT_TRUE(step("启用可用工具"));
  // The presets are listed once their rows are read.
  tour(session, "guide-tools",
       {.buttons = {{"启动 Marrowick", "Start Marrowick"}, {"全部启用", "Enable all"}, {"下一步", "Next"}}}, step_look);

  ASSERT_TRUE(click_button(session, "下一步"));
  ASSERT_TRUE(step("扫描游戏列表"));
  tour(session, "guide-scan",
       {.texts = {{"扫描仅用于发现候选目录", "The scan only finds candidate folders"}},
        .buttons = {{"稍后再扫", "Scan later"}}},
       step_look);

  // Both games registered before the summary, which counts them.
  ASSERT_NO_FATAL_FAILURE(register_games(session, values));
  ASSERT_TRUE(click_button(session, "稍后再扫"));
  ASSERT_TRUE(step("完成"));
  tour(session, "guide-done",
       {.texts = {{"存储目录", "Storage folder"},
                  {"尚未配置", "Not configured yet"},
                  {"2 款游戏", "2 games"},
                  value(values.data_root.string())},
        .buttons = {{"完成并进入游戏库", "Finish and open the library"}}},
       step_look);
}

TEST_F(LongValuePages, TheLibraryScansALongFolderAndListsBothLongNames) {
  ASSERT_NO_FATAL_FAILURE(leave_the_guide(session));

  // The scan of the typed folder lists both games.
  ASSERT_TRUE(click_button(session, "游戏库"));
  ASSERT_TRUE(click_button(session, "扫描游戏"));
  ASSERT_TRUE(type_text(session, "输入游戏或游戏库目录的完整路径", values.library.string()));
  ASSERT_TRUE(click_button(session, "扫描此目录"));
  tour(session, "library-scan",
       {.texts = {value(values.latin_game.string()), value(values.cjk_game.string())},
        .dialog_buttons = {{"扫描此目录", "Scan this folder"}, {"添加", "Add"}},
        .scripts = {"return document.querySelector('[role=dialog] input.input')?.value === " +
                    json(values.library.string()).dump() + ";"}},
       kDialogLook);
  for (const int added : {1, 2}) {
    ASSERT_TRUE(click_in_dialog(session, "添加"));
    ASSERT_TRUE(session.wait_until(
        "return [...document.querySelectorAll('[role=dialog] button')].filter((b) => b.textContent.trim() === '管理中').length;",
        added, kPageWait));
  }
  ASSERT_TRUE(close_dialog(session, "关闭"));
  const json games = ok_of(session.invoke("list_games"));
  ASSERT_EQ(games.size(), 2u) << games;
  tour(session, "library-cards",
       {.texts = {{"本机游戏", "Local Game"}, value(kLatinGame), value(kCjkGame)},
        .buttons = {{"扫描游戏", "Scan for games"}}},
       kPageLook);

  // The edit dialog with a deep long launch program chosen.
  const fs::path program = LongValues::deep_folder(values.latin_game) / kLatinFile;
  values.answer_chooser_with(program);
  ASSERT_TRUE(click_card_menu(session, kLatinGame, "编辑"));
  ASSERT_TRUE(click_in_dialog(session, "选择"));
  const std::string fields = "return [...document.querySelectorAll('[role=dialog] input')].map((i) => i.value);";
  ASSERT_TRUE(session.wait_until(fields, json::array({kLatinGame, program.string()}), kPageWait)) << session.execute(fields);
  tour(session, "library-edit",
       {.texts = {{"编辑游戏", "Edit game"},
                  {"修改显示名称，或指定一个游戏启动程序。",
                   "Change the display name, or choose a program that launches the game."}},
        .dialog_buttons = {{"保存", "Save"}}},
       kDialogLook);
  ASSERT_TRUE(close_dialog(session, "取消"));

  // The removal of the Chinese game, once its pending tasks have been checked.
  ASSERT_TRUE(click_card_menu(session, kCjkGame, "移除"));
  tour(session, "library-remove",
       {.texts = {{"移除游戏", "Remove game"},
                  {"将「" + kCjkGame + "」从游戏库移除。", "Remove \"" + kCjkGame + "\" from the Library."}},
        .dialog_buttons = {{"移除", "Remove"}}},
       kDialogLook);
  ASSERT_TRUE(close_dialog(session, "取消"));

  // The adapter choice for the Latin game.
  ASSERT_TRUE(click_card_menu(session, kLatinGame, "选择适配包"));
  tour(session, "library-adapter",
       {.texts = {{"为「" + kLatinGame + "」选择已启用的适配包。",
                   "Choose an enabled adapter package for \"" + kLatinGame + "\"."},
                  {"没有发现会阻止适配包选择的待处理任务。", "No pending task blocks the adapter choice."}},
        .dialog_buttons = {{"取消", "Cancel"}}},
       kDialogLook);
  ASSERT_TRUE(close_dialog(session, "取消"));
}

TEST_F(LongValuePages, TheGameDetailHoldsALongNameAndALongArchive) {
  ASSERT_NO_FATAL_FAILURE(enter_with_games(session, values));

  // The header of the game named without spaces, over its empty mods tab.
  ASSERT_NO_FATAL_FAILURE(open_game(session, kCjkGame));
  tour(session, "detail-header",
       {.texts = {{"游戏详情", "Game details"}, {"暂无 Mod", "No mods yet"}},
        .buttons = {{"导入本地归档", "Import local archive"}},
        .scripts = {page_title_is(kCjkGame)}},
       kPageLook);

  // The long archive imported into the Latin game through plan review.
  ASSERT_NO_FATAL_FAILURE(open_game(session, kLatinGame));
  values.answer_chooser_with(values.archive);
  ASSERT_TRUE(click_button(session, "导入本地归档"));
  ASSERT_NO_FATAL_FAILURE(
      review_and_approve(session, "detail-import-review", {value(kArchive)}, "归档已导入，可在 Mod 管理列表中安装"));
  const json entries = ok_of(session.invoke("list_mod_library", {{"gameId", game_id_of(session, kLatinGame)}}));
  ASSERT_EQ(entries.size(), 1u) << entries;
  EXPECT_EQ(entries[0]["filename"], kArchive) << entries;
  tour(
      session, "detail-mods",
      {.texts = {{"待安装", "Not installed"}},
       .buttons = {{"管理标签", "Manage tags"}},
       .scripts = {"return [...document.querySelectorAll('table.mod-table .mod-name-text')].some((e) => e.textContent === " +
                   json(entries[0]["name"]).dump() + ");"}},
      kPageLook);

  ASSERT_TRUE(click_control(session, "tab", "诊断"));
  tour(session, "detail-diagnostics",
       {.texts = {{"尚未运行诊断", "No diagnosis has run yet"}}, .scripts = {page_title_is(kLatinGame)}}, kPageLook);
}

TEST_F(LongValuePages, TheFilesTabHoldsADeepTreeOfLongNames) {
  ASSERT_NO_FATAL_FAILURE(enter_with_games(session, values));
  ASSERT_NO_FATAL_FAILURE(open_game(session, kLatinGame));

  ASSERT_TRUE(click_control(session, "tab", "文件"));
  tour(session, "files-top",
       {.texts = {{"文件详情", "File details"}, {"未选择文件", "No file selected"}},
        .buttons = {{"刷新目录", "Refresh folders"}},
        .scripts = {file_tree_has(kLatinFile), file_tree_has(kCjkFile), file_tree_has("data")}},
       look_options({".files-tree-card .toolbar button"}));

  // Down to depth 8: the long Latin file beside its tree, then the Chinese one.
  ASSERT_NO_FATAL_FAILURE(open_deep_folder(session));
  const fs::path deep = LongValues::deep_folder(values.latin_game);
  const auto file_look = look_options();
  ASSERT_NO_FATAL_FAILURE(select_deep_file(session, kLatinFile, kLatinFileText));
  tour(session, "files-deep", selected_file(deep / kLatinFile, kLatinFileText), file_look);
  ASSERT_NO_FATAL_FAILURE(select_deep_file(session, kCjkFile, kCjkFileText));
  tour(session, "files-deep-cjk", selected_file(deep / kCjkFile, kCjkFileText), file_look);

  // The long Latin one's way to the trash.
  ASSERT_NO_FATAL_FAILURE(trash_deep_file(session, values.latin_game, "files-trash-review"));
  ASSERT_TRUE(
      session.wait_until("return document.querySelector('.files-details dd.file-name-text') === null;", true, kPageWait));
  EXPECT_FALSE(fs::exists(deep / kLatinFile));
}

TEST_F(LongValuePages, TheTrashShowsADeepLongFileWithItsOriginalLocation) {
  ASSERT_NO_FATAL_FAILURE(enter_with_games(session, values));

  // The deep long Latin file through the files tab, the Chinese one of the other game beside it.
  const fs::path latin = LongValues::deep_folder(values.latin_game) / kLatinFile;
  ASSERT_NO_FATAL_FAILURE(open_game(session, kLatinGame));
  ASSERT_NO_FATAL_FAILURE(open_deep_folder(session));
  ASSERT_NO_FATAL_FAILURE(trash_deep_file(session, values.latin_game));
  const fs::path cjk = LongValues::deep_folder(values.cjk_game) / kCjkFile;
  const json plan = ok_of(session.invoke(
      "trash_paths",
      {{"request",
        {{"paths", {cjk.string()}}, {"game_id", game_id_of(session, kCjkGame)}, {"reason", "用户从文件浏览器移除"}}}}));
  ok_of(session.invoke("apply_plan", {{"planId", plan["id"]}}));
  ASSERT_FALSE(fs::exists(latin));
  ASSERT_FALSE(fs::exists(cjk));

  ASSERT_TRUE(click_button(session, "回收站"));
  const json trash = ok_of(session.invoke("list_trash", {{"includeRestored", false}}));
  ASSERT_EQ(trash.size(), 2u) << trash;
  // A row is named by its label, else by its original location.
  std::string name;
  for (const auto& item : trash) {
    if (item["original_path"] == latin.string())
      name = item["label"].is_string() ? item["label"].get<std::string>() : latin.string();
  }
  ASSERT_FALSE(name.empty()) << trash;
  Ready rows{.texts = {{"名称 / 原始位置", "Name / original location"},
                       {"在回收站", "In the Trash"},
                       value(kLatinGame),
                       value(kCjkGame)},
             .buttons = {{"清空回收站", "Empty Trash"}},
             .scripts = {"return document.querySelectorAll('table.data-table tbody input[type=checkbox]').length === 2;"}};
  tour(session, "trash", rows, kPageLook);

  // The Latin row opened: its original location under its name.
  ASSERT_TRUE(session.wait_until(
      "const b = [...document.querySelectorAll('button.row-expand')].find((e) => e.textContent === " + json(name).dump() +
          "); if (!b) return false; b.click(); return true;",
      true, kPageWait));
  rows.texts.push_back({"原始位置：", "Original location: "});
  rows.texts.push_back(value(latin.string()));
  tour(session, "trash-expanded", rows, kPageLook);

  // The files tab stores its reason by its key; the other item holds the words the files tab of an
  // older build stored. Both rows opened show the one reason in the page's language.
  std::map<std::string, std::string> reasons;
  for (const auto& item : trash) reasons[item["original_path"].get<std::string>()] = item["reason"].get<std::string>();
  EXPECT_EQ(reasons[latin.string()], "trash.reason.file_browser");
  EXPECT_EQ(reasons[cjk.string()], "用户从文件浏览器移除");
  ASSERT_TRUE(session.wait_until(
      "const b = [...document.querySelectorAll('button.row-expand')].find((e) => e.textContent !== " + json(name).dump() +
          "); if (!b) return false; b.click(); return true;",
      true, kPageWait));
  for (const auto& [locale, reason] : {std::pair{"en", "Reason: Removed by the user from the file browser"},
                                       std::pair{"zh-CN", "移入原因：用户从文件浏览器移除"}}) {
    ASSERT_TRUE(set_language(session, locale));
    EXPECT_TRUE(session.wait_until(
        "return [...document.querySelectorAll('tr.row-details p')].filter((p) => p.textContent === " + json(reason).dump() +
            ").length;",
        2, kPageWait))
        << locale << ": "
        << session.execute("return [...document.querySelectorAll('tr.row-details p')].map((p) => p.textContent);");
    session.screenshot(std::string("long-trash-reasons-") + locale);
  }

  // Its way back through plan review.
  ASSERT_TRUE(click_control(session, "checkbox", name));
  ASSERT_TRUE(click_button(session, "恢复所选"));
  ASSERT_NO_FATAL_FAILURE(review_and_approve(session, "trash-restore-review", {value(latin.string())}));
  EXPECT_EQ(read_file(latin), kLatinFileText + "\n");
}

TEST_F(LongValuePages, TheSnapshotsTabListsLongLabels) {
  ASSERT_NO_FATAL_FAILURE(enter_with_games(session, values));
  ASSERT_NO_FATAL_FAILURE(open_game(session, kLatinGame));
  ASSERT_TRUE(click_control(session, "tab", "快照"));
  ASSERT_TRUE(session.wait_until(has_text("尚无快照"), true, kPageWait));

  // Each label taken through plan review; the first review is measured.
  for (const std::string& label : {kLatinLabel, kCjkLabel}) {
    ASSERT_TRUE(type_text(session, "快照名称", label));
    ASSERT_TRUE(click_button(session, "预览创建快照"));
    ASSERT_NO_FATAL_FAILURE(
        review_and_approve(session, label == kLatinLabel ? "snapshot-create-review" : "", {value(label)}));
  }
  const std::string labels =
      "return [...document.querySelectorAll('table.snapshot-table .snapshot-label')].map((e) => e.textContent).sort();";
  ASSERT_TRUE(session.wait_until(
      labels, json(std::vector<std::string>{std::min(kLatinLabel, kCjkLabel), std::max(kLatinLabel, kCjkLabel)}), kPageWait))
      << session.execute(labels);
  tour(session, "snapshots",
       {.texts = {{"快照名称", "Snapshot name"}, value(kLatinLabel), value(kCjkLabel)},
        .buttons = {{"恢复预览", "Preview restore"}}},
       look_options());

  // A file changed since comes back by the first snapshot's restore plan.
  const fs::path changed = values.latin_game / kLatinFile;
  write_file(changed, "changed\n");
  ASSERT_TRUE(session.wait_until(
      "const row = [...document.querySelectorAll('table.snapshot-table tbody tr')].find((r) => r.querySelector('.snapshot-label')?.textContent === " +
          json(kLatinLabel).dump() +
          "); const b = row?.querySelector('button'); if (!b || b.disabled) return false; b.click(); return true;",
      true, kPageWait));
  ASSERT_NO_FATAL_FAILURE(review_and_approve(session, "snapshot-restore-review", {value(kLatinLabel)}));
  EXPECT_EQ(read_file(changed), kLatinFileText + "\n");
}

TEST_F(LongValuePages, EverySettingsPanelHoldsALongDataRoot) {
  ASSERT_NO_FATAL_FAILURE(enter_with_games(session, values));
  ASSERT_TRUE(click_button(session, "设置"));

  tour(session, "settings-appearance",
       {.texts = {{"外观", "Appearance"}, {"当前存储目录", "Current storage folder"}, value(values.data_root.string())},
        .buttons = {{"检查更新", "Check for updates"}, {"更改存储目录", "Change storage folder"}}},
       look_options());

  ASSERT_NO_FATAL_FAILURE(tour_storage_move(session, values, "settings-move"));

  ASSERT_TRUE(click_control(session, "tab", "AI 与模型"));
  tour(session, "settings-model", {.texts = {{"模型服务", "Model service"}}, .buttons = {{"保存设置", "Save settings"}}},
       look_options());
  ASSERT_TRUE(click_control(session, "tab", "工具"));
  tour(session, "settings-tools",
       {.texts = {{"本地工具", "Local tools"}}, .buttons = {{"启动 Marrowick", "Start Marrowick"}}}, look_options());
  ASSERT_TRUE(click_control(session, "tab", "Skills"));
  tour(session, "settings-skills", {.buttons = {{"联网搜索", "Web search"}}}, look_options());
}

// The game's skill, named as its package.
std::string skill_of(const std::string& slug) {
  return "---\nname: " + slug +
         "\ndescription: How mods for the game are laid out and installed.\n---\n\n# The game\n\nTexture mods go into data.\n";
}
// A slug as long as the program takes.
const std::string kLongSlug = "chronicles-of-the-ashen-crown-remastered-definitive-edition-pack";

// Writes a draft of the sample adapter made for the Latin game, under `slug`, through its plan.
std::string write_draft(DesktopSession& session, const std::string& slug) {
  json adapter = json::parse(read_file(kFixtures / "adapters" / "sample-game.json"));
  adapter["slug"] = slug;
  adapter["gameName"] = kLatinGame;
  const json draft = ok_of(session.invoke(
      "write_plugin_draft", {{"slug", slug}, {"adapterJson", adapter.dump(2)}, {"skillMarkdown", skill_of(slug)}}));
  ok_of(session.invoke("apply_plan", {{"planId", draft["plan"]["id"]}}));
  return draft["draft"]["id"];
}

TEST_F(LongValuePages, ThePluginCenterShowsItsTabsAndItsNewDraftDialog) {
  ASSERT_NO_FATAL_FAILURE(enter_with_games(session, values));

  // The sample adapter installed for the Latin game; a second draft under a slug as long as allowed.
  const std::string draft_id = write_draft(session, "sample-game");
  const json validated = ok_of(session.invoke("validate_plugin", {{"draftId", draft_id}}));
  ASSERT_EQ(validated["valid"], true) << validated;
  const json installed = ok_of(session.invoke("install_plugin", {{"draftId", draft_id}}));
  if (installed.contains("plan")) ok_of(session.invoke("apply_plan", {{"planId", installed["plan"]["id"]}}));
  write_draft(session, kLongSlug);
  std::string install_path;
  for (const auto& plugin : ok_of(session.invoke("list_plugins"))) {
    if (plugin["slug"] == "sample-game") install_path = plugin.value("installPath", "");
  }
  ASSERT_FALSE(install_path.empty());

  ASSERT_TRUE(click_button(session, "插件中心"));
  ASSERT_TRUE(click_button(session, "Sample Game Adapter"));
  tour(session, "plugins-installed",
       {.texts = {{"安装目录", "Install folder"}, value(kLatinGame), value(install_path)},
        .buttons = {{"刷新适配包", "Refresh adapter packages"}}},
       kPageLook);
  ASSERT_TRUE(click_control(session, "tab", "云端插件"));
  tour(session, "plugins-catalog",
       {.texts = {value("Demo Game Adapter")}, .buttons = {{"刷新云端目录", "Refresh cloud catalog"}}}, kPageLook);
  ASSERT_TRUE(click_control(session, "tab", "草稿 2"));
  tour(session, "plugins-drafts", {.texts = {value(kLongSlug), value("sample-game")}, .buttons = {{"验证", "Validate"}}},
       kPageLook);
  ASSERT_TRUE(click_control(session, "tab", "发布记录"));
  tour(session, "plugins-publications", {.texts = {{"适配包发布记录", "Adapter package publications"}}}, kPageLook);

  // A new draft, filled in with the long slug's adapter.
  ASSERT_TRUE(click_button(session, "新建草稿"));
  json adapter = json::parse(read_file(kFixtures / "adapters" / "sample-game.json"));
  adapter["gameName"] = kLatinGame;
  ASSERT_TRUE(type_text(session, "Slug", kLongSlug));
  ASSERT_TRUE(type_text(session, "adapter.json", adapter.dump(2)));
  ASSERT_TRUE(type_text(session, "SKILL.md", skill_of(kLongSlug)));
  tour(session, "plugins-new-draft",
       {.texts = {{"声明式适配包草稿", "Declarative adapter package draft"}},
        .dialog_buttons = {{"预览保存草稿", "Preview saving the draft"}}},
       kDialogLook);
  ASSERT_TRUE(close_dialog(session, "取消"));
}

TEST_F(LongValuePages, TheAgentPageShowsTheChineseGameAsItsWorkspace) {
  ASSERT_NO_FATAL_FAILURE(enter_with_games(session, values));

  ASSERT_TRUE(click_button(session, "历史对话"));
  tour(session, "history",
       {.texts = {{"暂无历史对话", "No historical conversations available"}},
        .buttons = {{"刷新历史对话", "Refresh history"}}},
       look_options());

  // The workspace chosen from both long names: only the Chinese game.
  ASSERT_TRUE(click_button(session, "Agent"));
  ASSERT_TRUE(click_button(session, "切换工作区：全部游戏"));
  tour(session, "agent-workspace-dialog",
       {.texts = {{"选择工作区游戏", "Choose workspace games"}, value(kLatinGame), value(kCjkGame)},
        .dialog_buttons = {{"应用", "Apply"}}},
       kDialogLook);
  ASSERT_TRUE(click_in_dialog(session, "清空"));
  ASSERT_TRUE(click_control(session, "checkbox", kCjkGame));
  ASSERT_TRUE(close_dialog(session, "应用"));
  tour(session, "agent-workspace",
       {.texts = {{"未配置模型", "No model is configured."}},
        .buttons = {{"切换工作区：" + kCjkGame, "Switch workspace: " + kCjkGame}}},
       look_options());
}

// ---------------------------------------------------------------------------------------------
// Values of every kind a user, a file, a model or a peer gives the pages: a word with no space at
// all, each script (Japanese, Korean, Thai, Arabic written right to left, long Cyrillic words, a
// German compound), emoji, brackets and versions, folders 30 deep, a conversation's long title, a
// model's reply with a table, a code block, an address and a list, and the names of a plug-in, a
// mod, an MCP server and a skill, with a notice that quotes one.

const std::string kUnbrokenName =
    "HighResolutionLeatherArmorRetextureOverhaulWithWornVariantsAndMatchingNormalMapsForAllRace";
const std::string kGermanName = "Rindfleischetikettierungsüberwachungsaufgabenübertragungsgesetz";
const std::string kJapaneseName = "星降る夜の魔法使いと忘れられた王国の物語完全版追加コンテンツ全部入り";
const std::string kKoreanName = "영원의 왕국 연대기 리마스터 완전판 모든 확장팩과 사운드트랙 포함";
const std::string kThaiName = "ตำนานแห่งมงกุฎเถ้าถ่านฉบับสมบูรณ์พร้อมส่วนขยายทั้งหมดและเพลงประกอบ";
const std::string kArabicName = "سجلات التاج الرمادي النسخة النهائية الكاملة مع جميع التوسعات والموسيقى";
const std::string kCyrillicName = "Летописи Пепельной Короны — Достопримечательности Человеконенавистнического Королевства";
const std::string kEmojiName = "Dragon 🐉 Riders of the Ember Crown 🔥👑 Deluxe Edition 🎮✨";
const std::string kBracketsName = "[GOG] The Chronicles of the Ashen Crown (2027) [v1.2.3-beta_final] {Build 20270101-rc.4}";
const std::vector<std::string> kEveryKindOfName = {kUnbrokenName, kGermanName,   kJapaneseName, kKoreanName,  kThaiName,
                                                   kArabicName,   kCyrillicName, kEmojiName,    kBracketsName};

// The files tree 30 folders deep: a folder of each kind on the way down, short folders between.
std::vector<std::string> thirty_folders() {
  std::vector<std::string> folders = {"data",      "Textures",    kJapaneseName, "Characters_and_Creatures",
                                      kKoreanName, kThaiName,     kArabicName,   kCyrillicName,
                                      kEmojiName,  kBracketsName, kGermanName,   kUnbrokenName};
  for (int depth = static_cast<int>(folders.size()); depth < 30; ++depth)
    folders.push_back("Level " + std::to_string(depth + 1));
  return folders;
}
// At the bottom: short names, whose size and time stay beside them, and long ones of each script.
const std::vector<std::string> kDeepShortFiles = {"a.txt", "readme.md", "Worn.dds"};
const std::vector<std::string> kDeepLongFiles = {kUnbrokenName + ".dds", kThaiName + ".txt", kKoreanName + ".txt"};

// A conversation's title as long as a rename takes (60 characters), CJK and an unbroken Latin run.
const std::string kConversationTitle =
    "整理HighResolutionLeatherArmorRetexture的全部可选补丁、冲突、安装顺序与回滚说明第二版";
// An MCP server's and a skill's names.
const std::string kServerName = "本地纹理工具" + kUnbrokenName + "ตัวแปลงพื้นผิวความละเอียดสูง";
const std::string kSkillName = "chronicles-of-the-ashen-crown-remastered-definitive-edition-pack";

AuditOptions with_given_values(AuditOptions options) {
  for (const std::string& value :
       {kCjkGame, kCjkFile, kCjkLabel, kCjkFileText, kJapaneseName, kConversationTitle, kServerName})
    options.given_values.push_back(value);
  return options;
}

// A model's reply: a table with short cells (a version, a source) beside long ones in other
// scripts, a code block with a line of 250 characters, a long address and a list.
std::string model_reply() {
  std::string wide_line =
      "7zz x '/mnt/second/Games/SteamLibrary/steamapps/common/The Chronicles of the Ashen Crown/Data/Textures/";
  while (characters(wide_line) < 240) wide_line += "HighResolution/";
  wide_line += "' -o./out -y";
  return "The archives I found for **" + kUnbrokenName +
         "**:\n\n"
         "| Mod | Version | Source | Notes |\n| --- | --- | --- | --- |\n"
         "| " +
         kUnbrokenName + " | 2.0.0 | v1.2.3-beta_final | " + kJapaneseName +
         " |\n"
         "| " +
         kGermanName + " | 1.4 | Nexus | " + kThaiName +
         " |\n"
         "| " +
         kKoreanName + " | 0.9.1 | Local | " + kArabicName +
         " |\n\n"
         "```sh\n" +
         wide_line +
         "\n```\n\n"
         "Read https://example.org/mods/the-chronicles-of-the-ashen-crown/" +
         kUnbrokenName +
         "/files?version=v1.2.3-beta_final&platform=linux first.\n\n"
         "- Install " +
         kUnbrokenName +
         " before the patches\n"
         "- Keep /mnt/second/Games/SteamLibrary/steamapps/common/The Chronicles of the Ashen Crown/Data/Textures/HighResolution as it is\n"
         "- " +
         kKoreanName + "\n";
}

struct KindValues {
  KindValues() {
    base = fs::canonical(work.path());
    data_home = base / "data";
    library = base / "Games";
    for (const std::string& name : kEveryKindOfName) write_file(library / name / "Game.exe", "MZ");
    fs::path deep = library / kUnbrokenName;
    for (const std::string& folder : thirty_folders()) deep /= folder;
    for (const std::string& name : kDeepShortFiles) write_file(deep / name, "short\n");
    for (const std::string& name : kDeepLongFiles) write_file(deep / name, "long\n");
    deepest = deep;
    archive = base / "Downloads" / (kUnbrokenName + ".zip");
    const fs::path source = base / "archive-source";
    write_file(source / "Textures" / "Worn.dds", "DDS\n");
    zip_textures(source, archive);
    answers = base / "dialog";
    fs::create_directories(answers);
    EXPECT_EQ(characters(kUnbrokenName), 90u);
    EXPECT_EQ(characters(kConversationTitle), 60u);
    EXPECT_EQ(thirty_folders().size(), 30u);
    catalog.set_games(read_file(kFixtures / "catalog" / "games.json"));
    catalog.start();
  }

  SessionOptions session_options(std::vector<std::string> more = {}) {
    SessionOptions options{.environment = {"LANGUAGE=zh_CN", "LANG=C.UTF-8", "XDG_DATA_HOME=" + data_home.string(),
                                           "VLM_TEST_DIALOG_ANSWERS=" + answers.string(),
                                           "VLM_TEST_MANAGER_CATALOG=https://127.0.0.1:" + std::to_string(catalog.port()),
                                           "VLM_TEST_CA_BUNDLE=" + catalog.ca_bundle()}};
    for (std::string& variable : more) options.environment.push_back(std::move(variable));
    return options;
  }

  void answer_chooser_with(const fs::path& path) const {
    write_file(answers / "answers.json", json::array({path.string()}).dump());
  }

  vlm::testing::TempDir work;
  CatalogFake catalog;
  fs::path base, data_home, library, deepest, archive, answers;
};

// Past the guide with a game of every kind registered.
void enter_with_every_kind(DesktopSession& session, const KindValues& values) {
  ASSERT_TRUE(session.wait_until(has_button("退出引导"), true, kPageWait));
  for (const std::string& name : kEveryKindOfName) {
    const json registered = session.invoke("register_game", {{"directory", (values.library / name).string()}});
    ASSERT_TRUE(registered.contains("ok")) << registered;
  }
  ASSERT_NO_FATAL_FAILURE(leave_the_guide(session));
}

std::vector<Text> values_of(const std::vector<std::string>& texts) {
  std::vector<Text> out;
  for (const std::string& text : texts) out.push_back(value(text));
  return out;
}

class ValueKindPages : public ::testing::Test {
 protected:
  KindValues values;
  DesktopSession session{values.session_options()};
};

TEST_F(ValueKindPages, TheLibraryShowsAGameNamedInEveryKind) {
  ASSERT_NO_FATAL_FAILURE(enter_with_every_kind(session, values));
  ASSERT_TRUE(click_button(session, "游戏库"));
  tour(session, "kinds-library", {.texts = values_of(kEveryKindOfName), .buttons = {{"扫描游戏", "Scan for games"}}},
       kPageLook);

  // The removal of the Korean game and the edit of the Thai one, each quoting its name.
  ASSERT_TRUE(click_card_menu(session, kKoreanName, "移除"));
  tour(session, "kinds-library-remove",
       {.texts = {{"将「" + kKoreanName + "」从游戏库移除。", "Remove \"" + kKoreanName + "\" from the Library."}},
        .dialog_buttons = {{"移除", "Remove"}}},
       kDialogLook);
  ASSERT_TRUE(close_dialog(session, "取消"));
  ASSERT_TRUE(click_card_menu(session, kThaiName, "编辑"));
  const std::string fields = "return [...document.querySelectorAll('[role=dialog] input')].map((i) => i.value)[0];";
  ASSERT_TRUE(session.wait_until(fields, kThaiName, kPageWait)) << session.execute(fields);
  tour(session, "kinds-library-edit", {.texts = {{"编辑游戏", "Edit game"}}, .dialog_buttons = {{"保存", "Save"}}},
       kDialogLook);
  ASSERT_TRUE(close_dialog(session, "取消"));

  // The Agent's workspace chosen among every name, then the emoji game alone in its switcher.
  ASSERT_TRUE(click_button(session, "Agent"));
  ASSERT_TRUE(click_button(session, "切换工作区：全部游戏"));
  tour(session, "kinds-agent-workspace-dialog",
       {.texts = values_of(kEveryKindOfName), .dialog_buttons = {{"应用", "Apply"}}}, kDialogLook);
  ASSERT_TRUE(click_in_dialog(session, "清空"));
  ASSERT_TRUE(click_control(session, "checkbox", kEmojiName));
  ASSERT_TRUE(close_dialog(session, "应用"));
  tour(session, "kinds-agent-workspace", {.buttons = {{"切换工作区：" + kEmojiName, "Switch workspace: " + kEmojiName}}},
       look_options());
}

TEST_F(ValueKindPages, TheGameDetailHoldsAnUnbrokenNameOnEveryTab) {
  ASSERT_NO_FATAL_FAILURE(enter_with_every_kind(session, values));
  ASSERT_NO_FATAL_FAILURE(open_game(session, kUnbrokenName));
  const std::string title = page_title_is(kUnbrokenName);
  tour(session, "kinds-detail-mods",
       {.texts = {{"暂无 Mod", "No mods yet"}}, .buttons = {{"导入本地归档", "Import local archive"}}, .scripts = {title}},
       kPageLook);

  // The archive named as the game: its review, then the mod in the list, the area not left scrolled.
  values.answer_chooser_with(values.archive);
  ASSERT_TRUE(click_button(session, "导入本地归档"));
  ASSERT_NO_FATAL_FAILURE(review_and_approve(session, "kinds-detail-import-review", {value(kUnbrokenName + ".zip")},
                                             "归档已导入，可在 Mod 管理列表中安装"));
  tour(session, "kinds-detail-mod-listed",
       {.texts = {{"待安装", "Not installed"}},
        .buttons = {{"返回游戏库", "Back to Library"}},
        .scripts = {title, "return document.querySelector('.main-area').scrollLeft === 0;"}},
       kPageLook);

  for (const auto& [tab, name, text] :
       {std::tuple{"文件", "files", Text{"文件详情", "File details"}},
        std::tuple{"快照", "snapshots", Text{"快照名称", "Snapshot name"}},
        std::tuple{"诊断", "diagnostics", Text{"尚未运行诊断", "No diagnosis has run yet"}}}) {
    ASSERT_TRUE(click_control(session, "tab", tab));
    tour(session, std::string("kinds-detail-") + name, {.texts = {text}, .scripts = {title}}, kPageLook);
  }

  // Snapshot labels in Korean with a version, and in Thai and Arabic, listed beside their sizes.
  ASSERT_TRUE(click_control(session, "tab", "快照"));
  const std::vector<std::string> labels = {"백업 " + kKoreanName + " [v1.2.3-beta_final]", kThaiName + " " + kArabicName};
  for (const std::string& label : labels) {
    ASSERT_TRUE(type_text(session, "快照名称", label));
    ASSERT_TRUE(click_button(session, "预览创建快照"));
    ASSERT_NO_FATAL_FAILURE(
        review_and_approve(session, label == labels[0] ? "kinds-snapshot-create-review" : "", {value(label)}));
  }
  tour(session, "kinds-snapshots",
       {.texts = values_of(labels), .buttons = {{"恢复预览", "Preview restore"}}, .scripts = {title}}, kPageLook);
}

// The short names (24 characters at most) whose size and time do not lie beside them, on their first
// line; null when the tree shows no short name.
const std::string kShortRowsKeepTheirFacts = R"JS(
const rows = [...document.querySelectorAll('.file-row')].filter((row) => [...row.querySelector('.file-name-text').textContent].length <= 24);
if (rows.length === 0) return null;
return rows.filter((row) => {
  const name = row.querySelector('.file-name-text').getBoundingClientRect();
  const facts = row.querySelector('.file-row-facts').getBoundingClientRect();
  return !(facts.top < name.top + name.height / 2 && facts.bottom > name.top);
}).map((row) => row.querySelector('.file-name-text').textContent);
)JS";

TEST_F(ValueKindPages, TheFileTreeKeepsNamesReadableThirtyFoldersDeep) {
  ASSERT_NO_FATAL_FAILURE(enter_with_every_kind(session, values));
  ASSERT_NO_FATAL_FAILURE(open_game(session, kUnbrokenName));
  ASSERT_TRUE(click_control(session, "tab", "文件"));
  const auto folders = thirty_folders();
  for (std::size_t depth = 0; depth < folders.size(); ++depth) {
    ASSERT_TRUE(click_file_row(session, folders[depth], static_cast<int>(depth)))
        << depth << " " << folders[depth] << " in "
        << session.execute("return [...document.querySelectorAll('.file-row .file-name-text')].map((e) => e.textContent);");
  }
  Ready ready{.texts = {{"文件详情", "File details"}, value((values.deepest / kDeepLongFiles[1]).string())}};
  for (const std::string& name : kDeepShortFiles) ready.scripts.push_back(file_tree_has(name));
  for (const std::string& name : kDeepLongFiles) ready.scripts.push_back(file_tree_has(name));
  ASSERT_TRUE(click_file_row(session, kDeepLongFiles[1], static_cast<int>(folders.size())));
  ASSERT_TRUE(session.wait_until("return document.querySelector('.files-details dd.file-name-text')?.textContent;",
                                 kDeepLongFiles[1], kPageWait));
  ASSERT_TRUE(audit_in_every_look(
      session, "long-kinds-files-deep",
      [&](const std::string& locale) {
        if (!shows(session, locale, ready)) return false;
        EXPECT_EQ(session.execute(kShortRowsKeepTheirFacts), json::array())
            << "short names whose size and time moved under them, " << locale << " "
            << session.execute("return [innerWidth, innerHeight];");
        return true;
      },
      with_given_values(look_options())));

  // The Thai file 30 folders deep to the trash through plan review, then the trash's row of it.
  const fs::path thai = values.deepest / kDeepLongFiles[1];
  ASSERT_TRUE(click_button(session, "移入回收站"));
  ASSERT_NO_FATAL_FAILURE(review_and_approve(session, "kinds-files-trash-review", {value(thai.string())}));
  EXPECT_FALSE(fs::exists(thai));
  ASSERT_TRUE(click_button(session, "回收站"));
  ASSERT_TRUE(session.wait_until(
      "const b = [...document.querySelectorAll('button.row-expand')].find((e) => e.textContent.includes(" +
          json(kDeepLongFiles[1]).dump() + ")); if (!b) return false; b.click(); return true;",
      true, kPageWait));
  tour(session, "kinds-trash-expanded",
       {.texts = {{"原始位置：", "Original location: "}, value(thai.string())}, .buttons = {{"清空回收站", "Empty Trash"}}},
       kPageLook);
}

// The model service at `model`, and the conversation titled `title` created behind the page's
// back, then opened on the Agent page.
void open_conversation(DesktopSession& session, const ChatCompletionsFake& model, const std::string& title) {
  json settings = ok_of(session.invoke("get_settings"));
  settings["base_url"] = model.base_url();
  settings["model"] = "m";
  ok_of(session.invoke("set_settings", {{"settings", settings}}));
  ok_of(session.invoke("create_conversation", {{"title", title}}));
  ASSERT_TRUE(load_page_again(session));
  ASSERT_TRUE(click_button(session, "Agent"));
  ASSERT_TRUE(session.wait_until(
      "const b = [...document.querySelectorAll('.conversation-open')].find((e) => e.textContent.includes(" +
          json(title).dump() + ")); if (!b) return false; b.click(); return true;",
      true, kPageWait));
}

// A script returning true once the transcript shows a reply with a table and a code block that says
// `text`.
std::string reply_shown(const std::string& text) {
  return "const t = document.querySelector('.transcript'); return !!t && !!t.querySelector('table') && !!t.querySelector('pre') && t.textContent.includes(" +
         json(text).dump() + ");";
}

// Sends `message` and waits until `replied` holds and the turn has ended.
void ask(DesktopSession& session, const std::string& message, const std::string& replied) {
  ASSERT_TRUE(type_text(session, "告诉 Agent 你想做什么", message));
  ASSERT_TRUE(click_button(session, "发送消息"));
  ASSERT_TRUE(session.wait_until(replied, true, kPageWait));
  ASSERT_TRUE(session.wait_until(has_button("发送消息"), true, kPageWait));
}

TEST_F(ValueKindPages, TheAgentShowsALongTitleAndAReplyOfEveryKind) {
  ChatCompletionsFake model;
  model.push(ChatCompletionsFake::text_reply({model_reply()}));
  ASSERT_NO_FATAL_FAILURE(enter_with_every_kind(session, values));
  ASSERT_NO_FATAL_FAILURE(open_conversation(session, model, kConversationTitle));
  const std::string replied = reply_shown("v1.2.3-beta_final");
  ASSERT_NO_FATAL_FAILURE(ask(session, "Which archives of " + kUnbrokenName + " do I have?", replied));
  tour(session, "kinds-agent-reply",
       {.texts = {value(kConversationTitle)}, .buttons = {{"发送消息", "Send message"}}, .scripts = {replied}},
       look_options());

  ASSERT_TRUE(click_button(session, "历史对话"));
  tour(session, "kinds-history", {.texts = {value(kConversationTitle)}, .buttons = {{"刷新历史对话", "Refresh history"}}},
       look_options());
}

// Writes, validates and installs the sample adapter as `slug`, named `name`.
void install_adapter(DesktopSession& session, const std::string& slug, const std::string& name) {
  json adapter = json::parse(read_file(kFixtures / "adapters" / "sample-game.json"));
  adapter["slug"] = slug;
  adapter["name"] = name;
  adapter["gameName"] = kUnbrokenName;
  const json draft = ok_of(session.invoke(
      "write_plugin_draft", {{"slug", slug}, {"adapterJson", adapter.dump(2)}, {"skillMarkdown", skill_of(slug)}}));
  ok_of(session.invoke("apply_plan", {{"planId", draft["plan"]["id"]}}));
  const std::string id = draft["draft"]["id"];
  ASSERT_EQ(ok_of(session.invoke("validate_plugin", {{"draftId", id}}))["valid"], true);
  const json installed = ok_of(session.invoke("install_plugin", {{"draftId", id}}));
  if (installed.contains("plan")) ok_of(session.invoke("apply_plan", {{"planId", installed["plan"]["id"]}}));
}

TEST_F(ValueKindPages, ThePluginCenterAndTheSettingsShowLongNames) {
  ASSERT_NO_FATAL_FAILURE(enter_with_every_kind(session, values));
  ASSERT_NO_FATAL_FAILURE(install_adapter(session, "sample-game", kUnbrokenName + " Adapter"));
  ASSERT_TRUE(click_button(session, "插件中心"));
  ASSERT_TRUE(click_button(session, kUnbrokenName + " Adapter"));
  tour(session, "kinds-plugins-installed",
       {.texts = {{"安装目录", "Install folder"}, value(kUnbrokenName)},
        .buttons = {{"刷新适配包", "Refresh adapter packages"}}},
       kPageLook);

  // A skill imported under a name as long as a slug may be, described in other scripts.
  const std::string skill = "---\nname: " + kSkillName + "\ndescription: " + kThaiName + " " + kKoreanName + " " +
                            kUnbrokenName + "\n---\n\n# Guide\n\nText.\n";
  const json planned = ok_of(session.invoke("plan_install_skill", {{"name", kSkillName}, {"markdown", skill}}));
  ok_of(session.invoke("apply_plan", {{"planId", planned["plan"]["id"]}}));
  ASSERT_TRUE(click_button(session, "设置"));
  ASSERT_TRUE(click_control(session, "tab", "Skills"));
  tour(session, "kinds-settings-skills", {.texts = {value(kSkillName)}, .buttons = {{"联网搜索", "Web search"}}},
       look_options());

  // An MCP server (the tests' own, on stdio) named in CJK and an unbroken run, started and stopped:
  // each notice quotes it.
  const json server = {{"id", "long-name"},
                       {"name", kServerName},
                       {"transport", "stdio"},
                       {"command", "/usr/bin/node"},
                       {"args", {(kFixtures.parent_path() / "interop" / "fixture-server.mjs").string(), "stdio"}},
                       {"url", nullptr},
                       {"bearer_secret_ref", nullptr},
                       {"enabled", true}};
  ok_of(session.invoke("mcp_create", {{"config", server}}));
  ASSERT_TRUE(load_page_again(session));
  ASSERT_TRUE(click_button(session, "设置"));
  ASSERT_TRUE(click_control(session, "tab", "工具"));
  tour(session, "kinds-settings-tools",
       {.texts = {value(kServerName)}, .buttons = {{"启动 " + kServerName, "Start " + kServerName}}}, look_options());
  bool running = false;
  ASSERT_TRUE(audit_in_every_look(
      session, "long-kinds-notice",
      [&](const std::string& locale) {
        const bool en = locale == "en";
        if (!running) {
          if (!click_button(session, (en ? "Start " : "启动 ") + kServerName) ||
              !click_in_dialog(session, en ? "Start" : "启动"))
            return false;
        } else if (!click_button(session, (en ? "Stop " : "停止 ") + kServerName)) {
          return false;
        }
        running = !running;
        const std::string notice = kServerName + (running ? (en ? " started" : " 已启动") : (en ? " stopped" : " 已停止"));
        return wait_for_notice(session, notice);
      },
      with_given_values(look_options())));
}

// With text at 1.25 (a desktop's larger text setting), one look of the tightest views.
TEST(ValueKindPagesAtALargerTextSize, TheTightestViewsHoldTextAQuarterLarger) {
  KindValues values;
  DesktopSession larger{values.session_options({"GDK_DPI_SCALE=1.25"})};
  ASSERT_NO_FATAL_FAILURE(enter_with_every_kind(larger, values));
  // The web view zooms the whole page with the text: the window's 1024x680 pixels hold 819x544 of
  // the page's.
  larger.post("/window/rect", {{"width", 1024}, {"height", 680}});
  ASSERT_TRUE(larger.wait_until("return [Math.round(innerWidth * 1.25), Math.round(innerHeight * 1.25)]",
                                json::array({1024, 680}), kPageWait))
      << larger.execute("return [innerWidth, innerHeight];");
  ASSERT_TRUE(set_language(larger, "en"));
  const auto look = [&](const std::string& name) {
    larger.screenshot("long-kinds-" + name + "-en-light-1024x680-text-1.25");
    EXPECT_EQ(audit_page(larger, kPageLook), json::array()) << name;
  };
  ASSERT_TRUE(click_button(larger, "Library"));
  ASSERT_TRUE(larger.wait_until(has_text(kThaiName), true, kPageWait));
  look("library");
  ASSERT_TRUE(larger.wait_until(
      "const b = [...document.querySelectorAll('button.game-card-open')].find((e) => e.querySelector('.game-card-name')?.textContent === " +
          json(kUnbrokenName).dump() + "); if (!b) return false; b.click(); return true;",
      true, kPageWait));
  ASSERT_TRUE(larger.wait_until(page_title_is(kUnbrokenName), true, kPageWait));
  ASSERT_TRUE(larger.wait_until(has_text("No mods yet"), true, kPageWait));
  look("detail");
  // The history page's search field beside its tabs, its hint whole, over the long title.
  ok_of(larger.invoke("create_conversation", {{"title", kConversationTitle}}));
  ASSERT_TRUE(load_page_again(larger));
  ASSERT_TRUE(click_button(larger, "History"));
  ASSERT_TRUE(larger.wait_until(has_text(kConversationTitle), true, kPageWait));
  ASSERT_TRUE(larger.wait_until(
      "return document.querySelector('input[type=search]')?.placeholder === 'Search titles, summaries or games';", true,
      kPageWait));
  look("history");
}

// ---------------------------------------------------------------------------------------------
// Names as a crafted download holds them: a right-to-left override that makes a program read as a
// picture or a document, a tab and a line break that make one name look like two, zero-width spaces
// that hide a difference, in the files tab, the import review, the mods tab, the trash, the
// snapshots, the library, conversation titles, a reply and an approval card. Each view is measured
// in every look with these names tagged: none of them may reorder itself or what is around it, and
// each hidden character is shown as a marked stand-in.

const std::string kRlo = "\u202e";
const std::string kPictureProgram = "photo" + kRlo + "gpj.exe";
const std::string kDocumentProgram = "invoice_2027_03" + kRlo + "fdp.scr";
const std::string kTwoLineName = "readme\tinstall\nnotes.txt";
const std::string kZeroWidthName = "save\u200b_backup\u200b.dat";
const std::vector<std::string> kHiddenFileNames = {kPictureProgram, kDocumentProgram, kTwoLineName, kZeroWidthName};
const std::string kHiddenArchive = "HD_Armor_Pack_" + kRlo + "exe.zip";
const std::string kHiddenGame = "Ember Saga Launcher " + kRlo + "gnp.exe";
const std::string kHiddenLabel = "Before " + kPictureProgram + " was installed";
const std::string kHiddenTitle = "Question about invoice_2027_03" + kRlo + "fdp.exe from the mod page";

// A reply that holds the override in a paragraph, a table, a list, a link's text, inline code and a
// code block.
std::string hidden_reply() {
  return "The file invoice_2027_03" + kRlo +
         "fdp.exe is a program, not a document.\n\n"
         "| File | Kind |\n| --- | --- |\n| " +
         kPictureProgram +
         " | program |\n\n"
         "- Do not open " +
         kDocumentProgram +
         "\n"
         "- [mod page " +
         kRlo +
         "evil](https://example.org/mods/1)\n\n"
         "Inline `" +
         kPictureProgram +
         "` and a block:\n\n"
         "```\n" +
         kPictureProgram + "\n```\n";
}

struct HiddenValues {
  HiddenValues() {
    base = fs::canonical(work.path());
    data_home = base / "data";
    game = base / "Games" / kHiddenGame;
    write_file(game / "Game.exe", "MZ");
    for (const std::string& name : kHiddenFileNames) write_file(game / name, "crafted\n");
    archive = base / "Downloads" / kHiddenArchive;
    const fs::path source = base / "archive-source";
    write_file(source / "Textures" / "Worn.dds", "DDS\n");
    zip_textures(source, archive);
    answers = base / "dialog";
    fs::create_directories(answers);
  }

  SessionOptions session_options() const {
    return SessionOptions{.environment = {"LANGUAGE=zh_CN", "LANG=C.UTF-8", "XDG_DATA_HOME=" + data_home.string(),
                                          "VLM_TEST_DIALOG_ANSWERS=" + answers.string()}};
  }

  void answer_chooser_with(const fs::path& path) const {
    write_file(answers / "answers.json", json::array({path.string()}).dump());
  }

  vlm::testing::TempDir work;
  fs::path base, data_home, game, archive, answers;
};

class HiddenCharacterPages : public ::testing::Test {
 protected:
  // Past the guide with the game registered, on its detail page.
  void enter_the_game() {
    ASSERT_TRUE(session.wait_until(has_button("退出引导"), true, kPageWait));
    const json registered = session.invoke("register_game", {{"directory", values.game.string()}});
    ASSERT_TRUE(registered.contains("ok")) << registered;
    ASSERT_NO_FATAL_FAILURE(leave_the_guide(session));
    ASSERT_NO_FATAL_FAILURE(open_game(session, kHiddenGame));
  }

  HiddenValues values;
  DesktopSession session{values.session_options()};
};

// A script returning true while a shown element's text holds `value`: such a value's visible text
// is not its real one, so it is found by the real text the page holds.
std::string value_shown(const std::string& value) {
  return "return [...document.querySelectorAll('body *')].some((e) => e.textContent.includes(" + json(value).dump() +
         ") && e.getClientRects().length > 0);";
}

// The options of `look` with `values` tagged for the audit.
AuditOptions reading(AuditOptions look, std::vector<std::string> values) {
  look.values = std::move(values);
  return look;
}

// Tours the view as `name` once each of `values` is shown, with them tagged.
void hidden_tour(DesktopSession& session, const std::string& name, Ready ready, const std::vector<std::string>& values,
                 const AuditOptions& look) {
  for (const std::string& value : values) ready.scripts.push_back(value_shown(value));
  tour(session, name, ready, reading(look, values));
}

// What the page puts on the clipboard when the user copies the selected contents of the first
// element `selector` finds: the real engine's copy event, handled by the page.
std::string copied_text_of(DesktopSession& session, const std::string& selector) {
  const json copied = session.execute(
      "const box = document.querySelector(" + json(selector).dump() +
      "); if (!box) return null;"
      " const range = document.createRange(); range.selectNodeContents(box);"
      " const selection = getSelection(); selection.removeAllRanges(); selection.addRange(range);"
      " const data = new DataTransfer();"
      " document.dispatchEvent(new ClipboardEvent('copy', {clipboardData: data, bubbles: true, cancelable: true}));"
      " selection.removeAllRanges(); return data.getData('text/plain');");
  return copied.is_string() ? copied.get<std::string>() : copied.dump();
}

TEST_F(HiddenCharacterPages, TheLibraryTheFilesTabAndTheTrashShowCraftedNamesAsTheyAre) {
  ASSERT_NO_FATAL_FAILURE(enter_the_game());

  ASSERT_TRUE(click_button(session, "游戏库"));
  hidden_tour(session, "hidden-library", {.buttons = {{"扫描游戏", "Scan for games"}}}, {kHiddenGame}, kPageLook);

  // Every crafted name in the tree, then the picture-looking program in the details card.
  ASSERT_NO_FATAL_FAILURE(open_game(session, kHiddenGame));
  ASSERT_TRUE(click_control(session, "tab", "文件"));
  Ready tree{.texts = {{"文件详情", "File details"}}};
  for (const std::string& name : kHiddenFileNames) tree.scripts.push_back(file_tree_has(name));
  hidden_tour(session, "hidden-files", tree, kHiddenFileNames, look_options());
  ASSERT_TRUE(click_file_row(session, kPictureProgram, 0));
  ASSERT_TRUE(session.wait_until("return document.querySelector('.files-details dd.file-name-text')?.textContent;",
                                 kPictureProgram, kPageWait));
  const fs::path picture = values.game / kPictureProgram;
  hidden_tour(session, "hidden-files-details",
              {.texts = {{"文件详情", "File details"}}, .buttons = {{"移入回收站", "Move to trash"}}},
              {kPictureProgram, picture.string()}, look_options());

  // Copied, the marked name and path are their real characters, not their stand-ins.
  EXPECT_EQ(copied_text_of(session, ".files-details dd.file-name-text"), kPictureProgram);
  EXPECT_EQ(copied_text_of(session, ".files-details dd .mono"), picture.string());
  const fs::path two_lines = values.game / kTwoLineName;
  ASSERT_TRUE(click_file_row(session, kTwoLineName, 0));
  ASSERT_TRUE(session.wait_until("return document.querySelector('.files-details dd.file-name-text')?.textContent;",
                                 kTwoLineName, kPageWait));
  EXPECT_EQ(copied_text_of(session, ".files-details dd.file-name-text"), kTwoLineName);

  // Moved to the trash through plan review, the file the user chose is the one that goes: its real
  // name, on disk and in the trash's record.
  ASSERT_TRUE(click_file_row(session, kPictureProgram, 0));
  ASSERT_TRUE(session.wait_until("return document.querySelector('.files-details dd.file-name-text')?.textContent;",
                                 kPictureProgram, kPageWait));
  ASSERT_TRUE(click_button(session, "移入回收站"));
  ASSERT_TRUE(session.wait_until(dialog_has_button("批准并执行"), true, kPageWait));
  hidden_tour(session, "hidden-files-trash-review", {.dialog_buttons = {{"批准并执行", "Approve and run"}}},
              {picture.string()}, kDialogLook);
  ASSERT_NO_FATAL_FAILURE(review_and_approve(session, ""));
  EXPECT_FALSE(fs::exists(picture));
  for (const std::string& name : {kDocumentProgram, kTwoLineName, kZeroWidthName})
    EXPECT_TRUE(fs::exists(values.game / name)) << name;
  const json trash = ok_of(session.invoke("list_trash", {{"includeRestored", false}}));
  ASSERT_EQ(trash.size(), 1u) << trash;
  EXPECT_EQ(trash[0]["original_path"], picture.string()) << trash;

  // The trash page's row of it, opened to its original location.
  ASSERT_TRUE(click_button(session, "回收站"));
  ASSERT_TRUE(session.wait_until(
      "const b = [...document.querySelectorAll('button.row-expand')].find((e) => e.textContent.includes(" +
          json(kPictureProgram).dump() + ")); if (!b) return false; b.click(); return true;",
      true, kPageWait));
  hidden_tour(session, "hidden-trash",
              {.texts = {{"原始位置：", "Original location: "}}, .buttons = {{"清空回收站", "Empty Trash"}}},
              {picture.string(), kHiddenGame}, kPageLook);
}

TEST_F(HiddenCharacterPages, AnArchiveAndASnapshotLabelShowTheirHiddenCharacters) {
  // A snapshot takes the whole game folder, whose files' names it would refuse: the crafted names
  // here are the archive's and the label's.
  for (const std::string& name : kHiddenFileNames) fs::remove(values.game / name);
  ASSERT_NO_FATAL_FAILURE(enter_the_game());

  // The archive's import review: its summary and its paths.
  values.answer_chooser_with(values.archive);
  ASSERT_TRUE(click_button(session, "导入本地归档"));
  ASSERT_TRUE(session.wait_until(dialog_has_button("批准并执行"), true, kPageWait));
  hidden_tour(session, "hidden-import-review",
              {.texts = {{"确认文件变更", "Confirm file changes"}}, .dialog_buttons = {{"批准并执行", "Approve and run"}}},
              {kHiddenArchive}, kDialogLook);
  ASSERT_NO_FATAL_FAILURE(review_and_approve(session, "", {}, "归档已导入，可在 Mod 管理列表中安装"));
  const json entries = ok_of(session.invoke("list_mod_library", {{"gameId", game_id_of(session, kHiddenGame)}}));
  ASSERT_EQ(entries.size(), 1u) << entries;
  EXPECT_EQ(entries[0]["filename"], kHiddenArchive) << entries;

  // The mod in the mods tab, by its name and its archive's.
  hidden_tour(session, "hidden-mods", {.texts = {{"待安装", "Not installed"}}},
              {entries[0]["name"].get<std::string>(), kHiddenArchive}, kPageLook);

  // A snapshot label quoting the name.
  ASSERT_TRUE(click_control(session, "tab", "快照"));
  ASSERT_TRUE(type_text(session, "快照名称", kHiddenLabel));
  ASSERT_TRUE(click_button(session, "预览创建快照"));
  ASSERT_NO_FATAL_FAILURE(review_and_approve(session, ""));
  hidden_tour(session, "hidden-snapshots", {.buttons = {{"恢复预览", "Preview restore"}}}, {kHiddenLabel}, look_options());
}

TEST_F(HiddenCharacterPages, TheAgentShowsATitleAReplyAndAnApprovalAsTheyAre) {
  ChatCompletionsFake model;
  model.push(ChatCompletionsFake::text_reply({hidden_reply()}));
  ASSERT_NO_FATAL_FAILURE(enter_the_game());
  const std::string game_id = game_id_of(session, kHiddenGame);
  const fs::path document = values.game / kDocumentProgram;
  ScriptedReply trash_call;
  trash_call.events = {ChatCompletionsFake::tool_call_event({ToolCallPiece{
                           0, "call_trash", "trash_paths",
                           json{{"paths", {document.string()}}, {"game_id", game_id}, {"reason", "清理"}}.dump()}}),
                       ChatCompletionsFake::finish_event("tool_calls"), "[DONE]"};
  model.push(trash_call);
  model.push(ChatCompletionsFake::text_reply({"已移入回收站"}));
  // The title in the sidebar and the header, and the reply.
  ASSERT_NO_FATAL_FAILURE(open_conversation(session, model, kHiddenTitle));
  const std::string replied = reply_shown("is a program, not a document");
  ASSERT_NO_FATAL_FAILURE(ask(session, "Is " + kDocumentProgram + " safe?", replied));
  hidden_tour(session, "hidden-agent-reply", {.buttons = {{"发送消息", "Send message"}}, .scripts = {replied}},
              {kHiddenTitle, kPictureProgram, kDocumentProgram}, look_options());

  // An approval card for the document-looking program's removal, which removes that file.
  ASSERT_TRUE(type_text(session, "告诉 Agent 你想做什么", "Remove it"));
  ASSERT_TRUE(click_button(session, "发送消息"));
  ASSERT_TRUE(session.wait_until("return !!document.querySelector('.approval-card table');", true, kPageWait));
  // Its values, in both languages and themes (the card's full request is judged elsewhere).
  ASSERT_TRUE(screenshots_in_languages_and_themes(session, "hidden-agent-approval", [&](const std::string& locale) {
    if (!session.wait_until(has_button(locale == "en" ? "Approve and run" : "批准并执行"), true, kPageWait)) return false;
    EXPECT_EQ(value_reading_problems(session, {kHiddenTitle, document.string()}), json::array()) << locale;
    return true;
  }));
  ASSERT_TRUE(click_button(session, "批准并执行"));
  ASSERT_TRUE(session.wait_until(has_text("已移入回收站"), true, kPageWait));
  EXPECT_TRUE(wait_for([&] { return !fs::exists(document); }));
  EXPECT_TRUE(fs::exists(values.game / kPictureProgram));

  // The title in the history.
  ASSERT_TRUE(click_button(session, "历史对话"));
  hidden_tour(session, "hidden-history", {.buttons = {{"刷新历史对话", "Refresh history"}}}, {kHiddenTitle}, look_options());
}

}  // namespace
}  // namespace vlm::e2e
