/*
 * Sets up the sample game for window tests by three routes: the adapter through the program's
 * commands, the game folder through the library page, and mods through one script run in the page.
 * The steps within each route build on one another, so each is checked before the next. A failed
 * ASSERT returns from the helper only; a test that must stop there has to look at HasFatalFailure.
 */
#include "sample_game.hpp"

#include <gtest/gtest.h>

#include "page_helpers.hpp"

namespace vlm::e2e {

using nlohmann::json;

const std::string kSampleSkill =
    "---\nname: sample-game\ndescription: How mods for Sample Game are laid out and installed.\n---\n\n"
    "# Sample Game\n\nPak mods go into the game folder.\n";

void install_sample_adapter(DesktopSession& session, const json& adapter) {
  const json draft = ok_of(session.invoke(
      "write_plugin_draft", {{"slug", "sample-game"}, {"adapterJson", adapter.dump(2)}, {"skillMarkdown", kSampleSkill}}));
  // The draft's plan has to be applied before the draft can be validated and installed by its id.
  ok_of(session.invoke("apply_plan", {{"planId", draft["plan"]["id"]}}));
  const std::string draft_id = draft["draft"]["id"];
  const json validated = ok_of(session.invoke("validate_plugin", {{"draftId", draft_id}}));
  ASSERT_EQ(validated["valid"], true) << validated;
  const json installed = ok_of(session.invoke("install_plugin", {{"draftId", draft_id}}));
  // An answer without a plan leaves nothing to apply.
  if (installed.contains("plan")) ok_of(session.invoke("apply_plan", {{"planId", installed["plan"]["id"]}}));
}

void add_sample_game_by_scan(DesktopSession& session, const std::filesystem::path& library,
                             const std::filesystem::path& game_root) {
  ASSERT_TRUE(click_button(session, "游戏库"));
  ASSERT_TRUE(click_button(session, "扫描游戏"));
  ASSERT_TRUE(type_text(session, "输入游戏或游戏库目录的完整路径", library.string()));
  ASSERT_TRUE(click_button(session, "扫描此目录"));
  // The found folder's path must be on the page before the click, which takes whatever "添加" button
  // the topmost dialog holds.
  ASSERT_TRUE(session.wait_until(has_text(game_root.string()), true, kPageWait));
  ASSERT_TRUE(click_in_dialog(session, "添加"));
  ASSERT_TRUE(wait_for_notice(session, "已将「Sample Game」添加到游戏库"));
  ASSERT_TRUE(close_dialog(session));
}

void install_lone_pak_mods(DesktopSession& session, const std::string& game_id, int count, int name_width,
                           const std::function<std::string(int)>& contents) {
  const std::filesystem::path downloads =
      std::filesystem::path(ok_of(session.invoke("get_bootstrap_state"))["dataRoot"].get<std::string>()) / "downloads";
  for (int i = 0; i < count; ++i) write_file(downloads / ("m" + std::to_string(i) + ".pak"), contents(i));
  session.allow_long_scripts(std::chrono::minutes(5));
  // The id and folder go in as JSON text, so quotes and backslashes in them stay inside their
  // strings. Each install is awaited before the next, which keeps the mods in order: with a width
  // of 3, i = 7 installs m7.pak as "Mod 007". A rejected call answers its error as a string, which
  // the check below then prints.
  const json made = session.execute_async(
      "(async () => { for (let i = 0; i < " + std::to_string(count) +
      "; i++) { const file = 'm' + i + '.pak';"
      " const plan = await window.__VLM_IPC__.invoke('plan_install', {request: {gameId: " +
      json(game_id).dump() + ", artifactPath: " + json(downloads.string()).dump() +
      " + '/' + file, filename: file, name: 'Mod ' + String(i).padStart(" + std::to_string(name_width) +
      ", '0'), modType: 'data-mod'}});"
      " await window.__VLM_IPC__.invoke('apply_plan', {planId: plan.plan.id}); } })()"
      ".then(() => done(true), (e) => done(String(e)));");
  ASSERT_EQ(made, true) << made;
}

}  // namespace vlm::e2e
