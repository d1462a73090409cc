// The game library and the trash in the real window: a folder scanned and added, edited with a
// launch program chosen through the file chooser, launched, removed past a planned snapshot; a
// second folder recognised online through the stand-in search script; a file set aside in the
// trash, restored through plan review, and the trash emptied. Pictures of the pages and dialogs
// are taken in both languages and both themes.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "support/desktop_session.hpp"
#include "fakes/search_script_stub.hpp"
#include "fakes/temp_dir.hpp"
#include "support/page_helpers.hpp"

namespace vlm::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using vlm::testing::SearchScriptStub;

// Reads the whole file into memory and returns its digest as lowercase hex, high half of each byte
// first: SHA-256's 32 bytes give 64 characters. Two files compare equal here only by content;
// name, mode and times play no part.
std::string sha256_of(const fs::path& path) {
  const std::string data = read_file(path);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
  std::string hex;
  static constexpr char kDigits[] = "0123456789abcdef";
  for (unsigned int i = 0; i < length; ++i) {
    // A byte of 0xa7 gives kDigits[10], 'a', and then kDigits[7], '7'. Small values keep their
    // leading zero: 0x05 becomes "05".
    hex += kDigits[digest[i] >> 4];
    hex += kDigits[digest[i] & 0xf];
  }
  return hex;
}

// The script looks through the whole page, not just the dialog on top, and takes the first button
// whose trimmed text is exactly `name`. With no such button it returns null, which equals neither
// true nor false, so a missing button can't pass for a disabled or an enabled one.
std::string button_disabled(const std::string& name) {
  return "const b = [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === " + json(name).dump() +
         "); return b ? b.disabled : null;";
}

// Looks for the file about ten times a second and gives up with false after kPageWait. It tells
// that the path exists, not that its content is complete.
bool wait_for_file(const fs::path& path) {
  const auto deadline = std::chrono::steady_clock::now() + kPageWait;
  while (std::chrono::steady_clock::now() < deadline) {
    if (fs::exists(path)) return true;
    // Polls the file system; the page plays no part in this wait.
    ::usleep(100'000);
  }
  return false;
}

// Moves one file to the trash by commands alone, with no review dialog: the first call plans the
// move, the second applies that plan by its id.
json plan_and_apply_trash(DesktopSession& session, const fs::path& file, const std::string& game_id) {
  // A single string in braces becomes a JSON array of one, so "paths" is sent as a list even for
  // one file.
  const json plan = session.invoke("trash_paths",
                                   {{"request", {{"paths", {file.string()}}, {"game_id", game_id}, {"reason", "e2e"}}}});
  // A refused plan has no id to apply. Its reply is handed back as it is, so a caller checks for
  // "ok" once, whichever of the two calls failed, and can print the reason.
  if (!plan.contains("ok")) return plan;
  return session.invoke("apply_plan", {{"planId", plan["ok"]["id"]}});
}

// One test on purpose of its state: each stage starts from what the last one left. The first game
// must be gone before the second is added, since both readings of list_games expect exactly one
// entry, and the trash stages work in the second game's folder.
TEST(LibraryAndTrashPages, ScanAddEditLaunchRemoveIdentifyRestoreAndPurge) {
  vlm::testing::TempDir games;
  const fs::path library = games.path() / "Library";
  const fs::path first = library / "Sample Game";
  const fs::path marker = games.path() / "launched.txt";
  const fs::path program = first / "Sample.x86_64";
  // The game's program is a shell script whose one effect is to create the marker, so the marker's
  // existence proves that it ran. It needs the execute permission set below to be started as a
  // program.
  write_file(program, "#!/bin/sh\necho launched > '" + marker.string() + "'\n");
  ::chmod(program.c_str(), 0755);
  const fs::path second_library = games.path() / "Other";
  const fs::path second = second_library / "Quiet Harbor";
  write_file(second / "harbor.exe", "MZ");

  const fs::path answers = games.path() / "dialog";
  fs::create_directories(answers);
  // Must be in place before the chooser is opened: the one path listed here is what the edit
  // dialog is expected to receive.
  write_file(answers / "answers.json", json::array({program.string()}).dump());
  SearchScriptStub search(games.path() / "script-runtime");
  // The title given here is also the name by which the candidate's radio button is found later;
  // change both together.
  search.answer("default", {{"document", SearchScriptStub::available(json::array({SearchScriptStub::hit(
                                             "Quiet Harbor - Steam", "https://example.org/quiet-harbor",
                                             "<b>Quiet Harbor</b> is a calm game")}))}});

  // Declared after the temporary folder and the search stub, so it is destroyed before them and
  // never outlives the folders its environment names. The page starts in Chinese, and the clicks
  // after each round of pictures use Chinese labels again, so a round has to end with the page
  // back in that language.
  DesktopSession session(
      SessionOptions{.environment = {"LANGUAGE=zh_CN", "LANG=C.UTF-8", "VLM_TEST_DIALOG_ANSWERS=" + answers.string(),
                                     "VLM_TEST_SCRIPT_RUNTIME=" + search.folder().string()}});
  ASSERT_TRUE(click_button(session, "退出引导"));
  ASSERT_TRUE(click_button(session, "游戏库"));
  ASSERT_TRUE(session.wait_until(has_text("尚无管理中的游戏"), true, kPageWait));
  ASSERT_TRUE(screenshots_in_languages_and_themes(session, "library-empty", [&](const std::string& locale) {
    return session.wait_until(has_button(locale == "en" ? "Scan for games" : "扫描游戏"), true, kPageWait) &&
           session.wait_until(has_text(locale == "en" ? "No games are currently being managed." : "尚无管理中的游戏"), true,
                              kPageWait);
  }));

  // Scan the typed folder and add what it lists.
  ASSERT_TRUE(click_button(session, "扫描游戏"));
  ASSERT_TRUE(type_text(session, "输入游戏或游戏库目录的完整路径", library.string()));
  ASSERT_TRUE(click_button(session, "扫描此目录"));
  // The parent folder was typed, so the full path of the game's own folder can only come from the
  // scan's result.
  ASSERT_TRUE(session.wait_until(has_text(first.string()), true, kPageWait));
  ASSERT_TRUE(screenshots_in_languages_and_themes(session, "library-scan", [&](const std::string& locale) {
    return session.wait_until(has_text(locale == "en" ? "Add locally only" : "仅添加本地"), true, kPageWait);
  }));
  ASSERT_TRUE(click_in_dialog(session, "添加"));
  ASSERT_TRUE(wait_for_notice(session, "已将「Sample Game」添加到游戏库"));
  ASSERT_TRUE(close_dialog(session));
  // The id and the platform are read from the program's answer, as the test can't know them
  // beforehand; the card's text is then put together from that platform.
  const json listed = session.invoke("list_games");
  ASSERT_EQ(listed["ok"].size(), 1u) << listed;
  const std::string first_id = listed["ok"][0]["id"];
  const std::string platform = listed["ok"][0]["platform"];
  ASSERT_TRUE(session.wait_until(has_text(platform + " · 0 个 Mod"), true, kPageWait));
  ASSERT_TRUE(screenshots_in_languages_and_themes(session, "library-cards", [&](const std::string& locale) {
    return session.wait_until(has_text(platform + (locale == "en" ? " · 0 mods" : " · 0 个 Mod")), true, kPageWait);
  }));

  // A launch program chosen through the file chooser, which is asked for no filter here.
  ASSERT_TRUE(click_button(session, "更多操作"));
  ASSERT_TRUE(click_control(session, "menuitem", "编辑"));
  ASSERT_TRUE(click_in_dialog(session, "选择"));
  // A field's value is no part of the page's text, so the inputs are searched for the chosen path.
  ASSERT_TRUE(session.wait_until(
      "return [...document.querySelectorAll('input')].some((i) => i.value === " + json(program.string()).dump() + ");", true,
      kPageWait));
  // The file is parsed as one JSON document, which holds only while the chooser has been asked
  // once; a second line would make the parse throw.
  const json asked = json::parse(read_file(answers / "calls.jsonl"));
  // The whole object is compared, so an additional key such as a filter fails the test too.
  EXPECT_EQ(asked, (json{{"title", "选择游戏启动程序"}, {"defaultPath", first.string()}}));
  ASSERT_TRUE(click_in_dialog(session, "保存"));
  ASSERT_TRUE(wait_for_notice(session, "已保存游戏设置"));
  ASSERT_TRUE(click_button(session, "启动游戏"));
  ASSERT_TRUE(wait_for_notice(session, "已发出启动请求"));
  // The notice tells only of a request; the marker shows that the program really started.
  EXPECT_TRUE(wait_for_file(marker));

  // A planned snapshot stands in the way of removal until it is dismissed.
  const json snapshot = session.invoke("snapshot_create", {{"gameId", first_id}, {"label", "e2e"}});
  // The returned plan is deliberately not applied, which leaves it as the pending task the removal
  // dialog lists.
  ASSERT_TRUE(snapshot.contains("ok")) << snapshot;
  ASSERT_TRUE(click_button(session, "更多操作"));
  ASSERT_TRUE(click_control(session, "menuitem", "移除"));
  ASSERT_TRUE(session.wait_until(has_text("待执行"), true, kPageWait));
  EXPECT_EQ(session.execute(button_disabled("移除")), true);
  ASSERT_TRUE(screenshots_in_languages_and_themes(session, "library-gate", [&](const std::string& locale) {
    return session.wait_until(has_text(locale == "en" ? "Tasks to settle before removal" : "移除前需处理的任务"), true,
                              kPageWait);
  }));
  ASSERT_TRUE(click_in_dialog(session, "解除"));
  ASSERT_TRUE(wait_for_notice(session, "已解除待处理任务"));
  ASSERT_TRUE(click_in_dialog(session, "移除"));
  ASSERT_TRUE(wait_for_notice(session, "已从游戏库移除"));
  ASSERT_TRUE(session.wait_until(has_text("尚无管理中的游戏"), true, kPageWait));

  // A second folder, recognised online: searching waits for the consent.
  ASSERT_TRUE(click_button(session, "扫描游戏"));
  ASSERT_TRUE(type_text(session, "输入游戏或游戏库目录的完整路径", second_library.string()));
  ASSERT_TRUE(click_button(session, "扫描此目录"));
  ASSERT_TRUE(session.wait_until(has_text(second.string()), true, kPageWait));
  ASSERT_TRUE(click_in_dialog(session, "联网识别"));
  ASSERT_TRUE(session.wait_until(has_text("公开搜索词"), true, kPageWait));
  EXPECT_EQ(session.execute(button_disabled("搜索候选")), true);
  ASSERT_TRUE(click_control(session, "checkbox", "我已核对搜索词不含本机路径、密钥或私人信息，同意将其发送给 Bing。"));
  // Waits for false, as the page may enable the button a moment after the box is ticked.
  ASSERT_TRUE(session.wait_until(button_disabled("搜索候选"), false, kPageWait));
  ASSERT_TRUE(click_in_dialog(session, "搜索候选"));
  ASSERT_TRUE(click_control(session, "radio", "Quiet Harbor - Steam"));
  ASSERT_TRUE(
      click_control(session, "checkbox", "我已核对候选，确认将此目录添加到游戏管理器。不自动关联适配包或执行安装。"));
  ASSERT_TRUE(screenshots_in_languages_and_themes(session, "library-identity", [&](const std::string& locale) {
    return session.wait_until(has_text(locale == "en" ? "Web candidates" : "网络候选"), true, kPageWait);
  }));
  ASSERT_TRUE(click_in_dialog(session, "添加"));
  // The identification view has to be gone first, so that the dialog closed next is the scan's.
  ASSERT_TRUE(session.wait_until(has_text("公开搜索词"), false, kPageWait));
  ASSERT_TRUE(close_dialog(session));
  ASSERT_TRUE(session.wait_until(has_text("1 个管理中的游戏"), true, kPageWait));
  const json identified = session.invoke("list_games");
  ASSERT_EQ(identified["ok"].size(), 1u) << identified;
  const std::string second_id = identified["ok"][0]["id"];
  EXPECT_EQ(identified["ok"][0]["rootPath"], second.string());

  // A file set aside in the trash comes back through plan review, byte for byte.
  const fs::path kept = second / "notes.txt";
  write_file(kept, "harbor notes\n");
  // Taken while the file is still in place, for comparison once it has been restored.
  const std::string digest = sha256_of(kept);
  const json trashed = plan_and_apply_trash(session, kept, second_id);
  ASSERT_TRUE(trashed.contains("ok")) << trashed;
  // Checked without waiting: the file must have left its folder by the time apply_plan answers.
  ASSERT_FALSE(fs::exists(kept));
  ASSERT_TRUE(click_button(session, "回收站"));
  ASSERT_TRUE(session.wait_until(has_text("在回收站"), true, kPageWait));
  ASSERT_TRUE(screenshots_in_languages_and_themes(session, "trash", [&](const std::string& locale) {
    return session.wait_until(has_text(locale == "en" ? "In the Trash" : "在回收站"), true, kPageWait);
  }));
  ASSERT_TRUE(click_control(session, "checkbox", "notes.txt"));
  ASSERT_TRUE(click_button(session, "恢复所选"));
  ASSERT_TRUE(click_in_dialog(session, "批准并执行"));
  ASSERT_TRUE(wait_for_file(kept));
  EXPECT_EQ(sha256_of(kept), digest);
  ASSERT_TRUE(session.wait_until(has_text("回收站为空"), true, kPageWait));

  // A second file, and the trash emptied for good.
  const fs::path dropped = second / "old.log";
  write_file(dropped, "old\n");
  ASSERT_TRUE(plan_and_apply_trash(session, dropped, second_id).contains("ok"));
  // The second file was trashed by command while this page was already open, so the list is read
  // again before it is looked for.
  ASSERT_TRUE(click_button(session, "刷新回收站"));
  ASSERT_TRUE(session.wait_until(has_text("old.log"), true, kPageWait));
  ASSERT_TRUE(click_button(session, "清空回收站"));
  ASSERT_TRUE(click_control(session, "checkbox", "我确认永久删除以上文件，且无法再从回收站恢复。"));
  ASSERT_TRUE(screenshots_in_languages_and_themes(session, "trash-purge", [&](const std::string& locale) {
    return session.wait_until(has_text(locale == "en" ? "Confirm and empty" : "确认清空"), true, kPageWait);
  }));
  ASSERT_TRUE(click_in_dialog(session, "确认清空"));
  ASSERT_TRUE(session.wait_until(has_text("回收站为空"), true, kPageWait));
  // Compares the complete reply, an object with an empty "ok" list: the page's empty text alone
  // would not show that the program's own record is clear.
  EXPECT_EQ(session.invoke("list_trash", {{"includeRestored", false}}), (json{{"ok", json::array()}}));
  EXPECT_FALSE(fs::exists(dropped));
}

}  // namespace
}  // namespace vlm::e2e
