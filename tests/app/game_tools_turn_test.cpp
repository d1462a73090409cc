// The game library tools in agent turns: list_games pages what the session may see;
// register_game, update_game, remove_game and launch_game preview a record, wait for the page's
// approval and act on that record only, refusing when the folder, the row or the launcher moved
// meanwhile. Rows and files are checked after each call.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include "game_tools_fixture.hpp"

namespace vlm::app::testing {
namespace {

using nlohmann::json;

// Tests follow one of two paths. In an agent turn, start_call opens the call, approval() yields
// the pending request with its preview, answer() delivers the decision and result() the outcome,
// which leaves room to change the disk or the database while the request waits. Tests of the tool
// object itself call preview() and sometimes execute() with a desktop or MCP context, with no page
// in between. Refusals are mostly matched by exact text, including the shared one below for a
// target that changed during approval, and the tables are read back to show what was or wasn't
// written.
const std::string kApprovalChanged = "冲突: 游戏或操作目标在审批期间已变化，请重新确认";

// The id is made while previewing, not while writing, so the row stored after approval has to
// carry the very id that the page was shown.
TEST_F(GameToolTurns, RegisteringAFolderStoresTheApprovedId) {
  add_adapter(sample_adapter());
  const fs::path folder = make_game(root_ / "Games" / "Sample");
  start_call("register_game", {{"directory", folder.string()}});
  const json request = approval();
  EXPECT_EQ(request["title"], "register_game");
  const json preview = request["preview"];
  const std::string id = preview["gameId"];
  // The id is `game_` plus a lower-case version 4 UUID: the third group starts with 4 and the
  // fourth with 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(id, std::regex("game_[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << id;
  EXPECT_EQ(preview["rootPath"], folder.string());
  EXPECT_EQ(preview["requestedDirectory"], folder.string());
  EXPECT_EQ(preview["adapterSlug"], "sample-game");
  EXPECT_EQ(preview["steamAppId"], "440");
  // A SHA-256 digest is 32 bytes, so its hex form has 64 characters. The value itself is not
  // pinned, just its length.
  EXPECT_EQ(preview["stateSha256"].get<std::string>().size(), 64u);
  // Previewing must leave the table empty; the row may appear after the answer and not before.
  EXPECT_EQ(count("SELECT count(*) FROM games"), 0);

  answer(request, true);
  const json done = result();
  ASSERT_EQ(done["status"], "done") << done.dump();
  // The whole object is compared, so an extra or missing key fails too. launchPath is null because
  // the call named no launcher.
  EXPECT_EQ(done["result"], json({{"status", "registered"},
                                  {"gameId", id},
                                  {"gameName", "Sample Game"},
                                  {"rootPath", folder.string()},
                                  {"adapterSlug", "sample-game"},
                                  {"adapterVersion", "1.2.0"},
                                  {"launchPath", nullptr}}));
  // The first count ties the approved id to the approved folder; the second shows that no other
  // row came with it.
  EXPECT_EQ(count("SELECT count(*) FROM games WHERE id=?1 AND root_path=?2", {id, folder.string()}), 1);
  EXPECT_EQ(count("SELECT count(*) FROM games"), 1);
}

// Two ways for a folder to go stale, with different outcomes: a replacement gives the
// changed-target refusal, a deletion gives an I/O error. Neither may leave a row.
TEST_F(GameToolTurns, AFolderReplacedOrDeletedBeforeApprovalRegistersNothing) {
  const fs::path folder = make_game(root_ / "Games" / "Moving");
  start_call("register_game", {{"directory", folder.string()}});
  json request = approval();
  // Another folder with the same content now stands at the path.
  fs::rename(folder, root_ / "Games" / "Old");
  // The old folder lives on under its new name, so the file system can't hand its inode number to
  // the one made here. Path and file contents agree with the preview, so the refusal has to rest
  // on more than those two.
  make_game(folder);
  answer(request, true);
  EXPECT_EQ(error_of(result()), kApprovalChanged);
  EXPECT_EQ(count("SELECT count(*) FROM games"), 0);

  // A new call takes a fresh preview, now of the replacement folder, so the earlier refusal
  // doesn't carry over and the deletion is tested on its own.
  start_call("register_game", {{"directory", folder.string()}});
  request = approval();
  fs::remove_all(folder);
  answer(request, true);
  const std::string error = error_of(result());
  // Just the prefix is fixed, which is enough to tell this failure from kApprovalChanged.
  EXPECT_TRUE(error.starts_with("IO 错误:")) << error;
  EXPECT_EQ(count("SELECT count(*) FROM games"), 0);
}

TEST_F(GameToolTurns, ListingPagesTheVisibleGamesByNameWithoutAsking) {
  // The rows are chosen so that other orders would show. Insertion order starts with beta, id
  // order gives Alpha, Gamma, beta, and so does byte order, since 'G' sorts before 'b'. Expecting
  // beta in second place therefore demands an order by name that ignores case.
  for (const auto& [id, name] : {std::pair{"g3", "beta"}, std::pair{"g1", "Alpha"}, std::pair{"g2", "Gamma"}}) {
    insert_game(id, name, make_game(root_ / name));
  }
  json page = run("list_games", {{"limit", 2}});
  ASSERT_EQ(page["status"], "done") << page.dump();
  EXPECT_EQ(page["result"]["total"], 3);
  // Offset 0 plus the 2 games returned gives 2, the place where the next page starts. From there
  // one of the 3 games is left, so the following page ends the list with a null next_offset.
  EXPECT_EQ(page["result"]["next_offset"], 2);
  ASSERT_EQ(page["result"]["games"].size(), 2u);
  EXPECT_EQ(page["result"]["games"][0], json({{"id", "g1"},
                                              {"name", "Alpha"},
                                              {"rootPath", (root_ / "Alpha").string()},
                                              {"adapterSlug", nullptr},
                                              {"adapterVersion", nullptr}}));
  EXPECT_EQ(page["result"]["games"][1]["name"], "beta");
  page = run("list_games", {{"offset", 2}});
  EXPECT_EQ(page["result"]["games"].size(), 1u);
  EXPECT_EQ(page["result"]["next_offset"], nullptr);
  // An offset past the end is an empty page, not an error, and total still reports all 3 games.
  page = run("list_games", {{"offset", 10}});
  EXPECT_EQ(page["result"], json({{"games", json::array()}, {"total", 3}, {"next_offset", nullptr}}));
  EXPECT_EQ(events_named("approval-request"), 0u);

  // Once the conversation is bound to g2, total counts what it may see, 1 rather than 3. An empty
  // workspace list means no games at all, not an unrestricted view.
  conversation(std::vector<std::string>{"g2"});
  page = run("list_games", json::object());
  EXPECT_EQ(page["result"]["total"], 1);
  EXPECT_EQ(page["result"]["games"][0]["id"], "g2");
  conversation(std::vector<std::string>{});
  EXPECT_EQ(run("list_games", json::object())["result"]["total"], 0);
}

// The values 0 and 101 sit just outside the accepted range of 1 to 100. They are refused rather
// than clamped, and an unknown key is refused rather than ignored.
TEST_F(GameToolTurns, ListingRefusesALimitOutOfRangeAndUndeclaredKeys) {
  EXPECT_EQ(error_of(run("list_games", {{"limit", 101}})), "无效输入: limit 必须在 1 到 100 之间");
  EXPECT_EQ(error_of(run("list_games", {{"limit", 0}})), "无效输入: limit 必须在 1 到 100 之间");
  EXPECT_EQ(error_of(run("list_games", {{"page", 1}})),
            "无效输入: 游戏库工具参数无效：unknown field `page`, expected `offset` or `limit`");
}

TEST_F(GameToolTurns, AnUpdateNeedsAFieldAndARunnableLauncher) {
  const fs::path folder = make_game(root_ / "Alpha");
  insert_game("g1", "Alpha", folder);
  conversation(std::vector<std::string>{"g1"});
  EXPECT_EQ(error_of(run("update_game", json::object())), "无效输入: 编辑游戏至少需要 name 或 launch_path");
  // The file exists inside the game's folder, so the refusal below is about the kind of file and
  // not about a missing one.
  vlm::testing::write_file(folder / "game.bat", "@echo off\n");
  EXPECT_EQ(error_of(run("update_game", {{"launch_path", (folder / "game.bat").string()}})),
            "无效输入: 启动程序须为 .exe 文件或可执行的 Linux 程序");
  // Both calls failed while the preview was being made, so the page was never asked to approve
  // something that could not run.
  EXPECT_EQ(events_named("approval-request"), 0u);
}

// The first edit goes through unchanged from preview to row; the second is overtaken by another
// writer while its approval is pending.
TEST_F(GameToolTurns, AnApprovedEditIsWrittenAndAStaleOneRefused) {
  const fs::path folder = make_game(root_ / "Alpha");
  const fs::path launcher = folder / "run.sh";
  vlm::testing::write_file(launcher, "#!/bin/sh\n");
  // owner_all includes the execute bit, without which a script would not count as an executable
  // Linux program.
  fs::permissions(launcher, fs::perms::owner_all);
  insert_game("g1", "Alpha", folder, std::nullopt, {{"automaticName", "Alpha"}});
  conversation(std::vector<std::string>{"g1"});

  // The blanks around the name are there to be trimmed: the preview already shows "Alpha Prime",
  // so the page approves the text that will be stored.
  start_call("update_game", {{"name", "  Alpha Prime "}, {"launch_path", launcher.string()}});
  const json edit = approval();
  const json preview = edit["preview"];
  EXPECT_EQ(preview["targetGameName"], "Alpha Prime");
  EXPECT_EQ(preview["launchPathEdit"], json({{"kind", "set"}, {"path", launcher.string()}}));
  EXPECT_EQ(preview["targetLaunchPath"], launcher.string());
  EXPECT_EQ(preview["currentLaunchPath"], nullptr);
  EXPECT_EQ(preview["changesLaunchPath"], true);
  answer(edit, true);
  const json done = result();
  ASSERT_EQ(done["status"], "done") << done.dump();
  EXPECT_EQ(done["result"]["status"], "updated");
  EXPECT_EQ(done["result"]["gameName"], "Alpha Prime");
  EXPECT_EQ(done["result"]["launchPath"], launcher.string());
  // The row started with automaticName in its metadata. After the rename launchPath is the sole
  // key left, so an edit of the name also drops automaticName.
  EXPECT_EQ(json::parse(*text("SELECT metadata_json FROM games WHERE id='g1'")), json({{"launchPath", launcher.string()}}));

  // A rename approved after the game was renamed elsewhere changes nothing.
  start_call("update_game", {{"name", "Beta"}});
  const json request = approval();
  // Leaving launch_path out means keep. An explicit null means clear, as
  // ANullLauncherClearsTheStoredOne shows, so the two must not be merged when arguments are read.
  EXPECT_EQ(request["preview"]["launchPathEdit"], json({{"kind", "keep"}}));
  // This write bypasses the tool and lands between preview and answer. The approved change was
  // from "Alpha Prime" to "Beta"; applying it now would overwrite a name the page never showed.
  execute_sql("UPDATE games SET name='Renamed' WHERE id='g1'");
  answer(request, true);
  EXPECT_EQ(error_of(result()), kApprovalChanged);
  EXPECT_EQ(text("SELECT name FROM games WHERE id='g1'"), "Renamed");
}

// The conversation starts with gA as its current game and both games in its workspace, so the
// removal has two references to repair besides deleting the row.
TEST_F(GameToolTurns, RemovingAGameLeavesItsWorkspacesTheOtherGame) {
  insert_game("gA", "Alpha", make_game(root_ / "Alpha"));
  insert_game("gB", "Beta", make_game(root_ / "Beta"));
  conversation(std::vector<std::string>{"gA", "gB"}, "gA");
  const json done = run_approved("remove_game", {{"game_id", "gA"}});
  ASSERT_EQ(done["status"], "done") << done.dump();
  EXPECT_EQ(done["result"], json({{"gameId", "gA"}, {"gameName", "Alpha"}, {"status", "removed"}}));
  EXPECT_EQ(count("SELECT count(*) FROM games WHERE id='gA'"), 0);
  // gA leaves the workspace list and the current game moves to gB, so the conversation doesn't
  // keep pointing at a deleted row.
  EXPECT_EQ(text("SELECT workspace_game_ids_json FROM conversations WHERE id=?1", {conversation_}), R"(["gB"])");
  EXPECT_EQ(text("SELECT game_id FROM conversations WHERE id=?1", {conversation_}), "gB");
  // Removal concerns the records; the game's own files stay on disk.
  EXPECT_TRUE(fs::exists(root_ / "Alpha" / "Game.exe"));
}

TEST_F(GameToolTurns, AUserRootAddedAfterTheRemovalPreviewKeepsTheGame) {
  insert_game("gA", "Alpha", make_game(root_ / "Alpha"));
  conversation(std::vector<std::string>{"gA"});
  start_call("remove_game", json::object());
  const json request = approval();
  EXPECT_EQ(request["preview"]["userRoots"], json::array());
  // The preview listed no user roots, so the approval did not cover this one. Deleting the game
  // now would act on more than the page was shown.
  execute_sql("INSERT INTO game_user_roots(game_id,root_id,path,created_at) VALUES ('gA','mods',?1,'t')",
              {(root_ / "Mods").string()});
  answer(request, true);
  EXPECT_EQ(error_of(result()), kApprovalChanged);
  // Game and root are both still there, so the refusal came before any part of the removal was
  // written.
  EXPECT_EQ(count("SELECT count(*) FROM games WHERE id='gA'"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM game_user_roots WHERE game_id='gA'"), 1);
}

TEST_F(GameToolTurns, ASteamLaunchAsksEvenUnderAutoApproveAndOpensItsAddress) {
  insert_game("g1", "Alpha", make_game(root_ / "Alpha"), "480");
  conversation(std::vector<std::string>{"g1"});
  start_call("launch_game", json::object(), "auto_approve");
  const json request = approval();
  EXPECT_EQ(request["preview"]["target"], json({{"kind", "steam"}, {"url", "steam://rungameid/480"}}));
  EXPECT_EQ(request["preview"]["launchPath"], nullptr);
  // Checked before the answer: previewing a launch must not open anything.
  EXPECT_TRUE(opened().empty());
  answer(request, true);
  const json done = result();
  EXPECT_EQ(done["result"], json({{"gameId", "g1"}, {"gameName", "Alpha"}, {"status", "launch_requested"}}));
  EXPECT_EQ(opened(), (std::vector<std::string>{"steam://rungameid/480"}));
}

// A native launcher that writes a marker file, then tells a FIFO the test reads from.
class NativeLaunch : public GameToolTurns {
 protected:
  // The launcher has to be on disk and the FIFO open for reading before a test launches anything.
  // The row gets a launchPath and no Steam id, so its launch resolves to a program instead of an
  // address.
  void SetUp() override {
    GameToolTurns::SetUp();
    folder_ = make_game(root_ / "Alpha");
    fifo_ = root_ / "launched.fifo";
    ASSERT_EQ(::mkfifo(fifo_.c_str(), 0600), 0);
    // Opening a FIFO for reading normally blocks until a writer comes; O_NONBLOCK lets it return
    // at once. Holding this end open also lets the script's own open for writing succeed instead
    // of hanging.
    reader_ = ::open(fifo_.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader_, 0);
    write_launcher("first");
    insert_game("g1", "Alpha", folder_, std::nullopt, {{"launchPath", launcher().string()}});
    conversation(std::vector<std::string>{"g1"});
  }
  void TearDown() override {
    // When set-up stopped before the FIFO was opened, reader_ is still -1 and there is nothing to
    // close.
    if (reader_ >= 0) ::close(reader_);
    GameToolTurns::TearDown();
  }
  fs::path launcher() const { return folder_ / "bin" / "start-game"; }
  fs::path marker(const std::string& name) const { return root_ / (name + ".marker"); }
  // The marker is written before the FIFO, so data in the FIFO proves that the marker is complete.
  // Each name has its own marker, which tells a test which version ran. Calling it again replaces
  // the script at the same path.
  void write_launcher(const std::string& name) {
    vlm::testing::write_file(launcher(), "#!/bin/sh\necho launched > '" + marker(name).string() + "'\necho done > '" +
                                             fifo_.string() + "'\n");
    fs::permissions(launcher(), fs::perms::owner_all);
  }
  // Whether the launcher reached its end within ten seconds.
  bool launcher_finished() const {
    pollfd ready{reader_, POLLIN, 0};
    // poll returns 1 when the descriptor has an event, 0 after 10000 ms and -1 on failure. POLLIN
    // is tested as a bit because POLLHUP can be set beside it once the script has closed its end;
    // a hang-up without data doesn't count.
    return ::poll(&ready, 1, 10000) == 1 && (ready.revents & POLLIN) != 0;
  }

  fs::path folder_;
  fs::path fifo_;
  int reader_ = -1;
};

TEST_F(NativeLaunch, TheApprovedProgramStarts) {
  start_call("launch_game", json::object());
  const json request = approval();
  EXPECT_EQ(request["preview"]["target"], json({{"kind", "program"}, {"programPath", launcher().string()}}));
  EXPECT_EQ(request["preview"]["launchPath"], launcher().string());
  EXPECT_FALSE(fs::exists(marker("first")));
  answer(request, true);
  EXPECT_EQ(result()["result"]["status"], "launch_requested");
  // The result says that a launch was requested, not that the program has ended, so the marker may
  // be read only after this wait.
  ASSERT_TRUE(launcher_finished());
  EXPECT_EQ(vlm::testing::read_file(marker("first")), "launched\n");
  EXPECT_TRUE(opened().empty());
}

TEST_F(NativeLaunch, ALauncherReplacedAfterThePreviewIsNotStarted) {
  start_call("launch_game", json::object());
  const json request = approval();
  // Same path and permissions but another script body, so comparing the path alone would not
  // notice the swap.
  write_launcher("second");
  answer(request, true);
  EXPECT_EQ(error_of(result()), kApprovalChanged);
  // The refusal came before anything was started.
  EXPECT_FALSE(fs::exists(marker("first")));
  EXPECT_FALSE(fs::exists(marker("second")));
}

// A turn can fall back on its conversation's game, so its definition requires no argument. Over
// MCP there is no such game to fall back on, hence the required game_id and the refusal without
// it.
TEST_F(GameToolTurns, OverMcpTheGameMustBeNamedAndEveryGameIsVisible) {
  insert_game("g1", "Alpha", make_game(root_ / "Alpha"));
  insert_game("g2", "Beta", make_game(root_ / "Beta"));
  for (const std::string name : {"update_game", "remove_game", "launch_game"}) {
    EXPECT_EQ(tool(name)->mcp_definition().parameters["required"], json::array({"game_id"})) << name;
    EXPECT_EQ(tool(name)->definition().parameters["required"], json::array()) << name;
  }
  const auto refused = tool("remove_game")->preview(mcp_context(), json::object());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "请明确提供当前工作区中的目标游戏 ID");
  const auto page = tool("list_games")->preview(mcp_context(), json::object());
  ASSERT_TRUE(page) << page.error().debug();
  EXPECT_EQ(page->payload["total"], 2);
  EXPECT_EQ(page->effect, 0);
  // A desktop call is neither an agent turn nor an MCP session, so listing has no view to work
  // from and refuses instead of showing everything.
  const auto desktop = tool("list_games")->preview(agent::ToolContext{.caller = agent::ToolCaller::Desktop}, json::object());
  ASSERT_FALSE(desktop);
  EXPECT_EQ(desktop.error().text(), "游戏库工具需要 Agent 或 MCP 会话");
}

// Previewing the same folder twice succeeds because neither preview stores a row. The ids differ,
// so an approval belongs to one particular preview.
TEST_F(GameToolTurns, ARegistrationPreviewNeedsNoSessionAndTakesANewIdEachTime) {
  const fs::path folder = make_game(root_ / "Games" / "Sample");
  const agent::ToolContext desktop{.caller = agent::ToolCaller::Desktop};
  const auto first = tool("register_game")->preview(desktop, {{"directory", folder.string()}});
  const auto second = tool("register_game")->preview(desktop, {{"directory", folder.string()}});
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->effect, 2);
  EXPECT_NE(first->payload["gameId"], second->payload["gameId"]);
  EXPECT_EQ(first->payload["requestedDirectory"], folder.string());
  EXPECT_EQ(count("SELECT count(*) FROM games"), 0);
}

TEST_F(GameToolTurns, ARegistrationPreviewRefusesTheManagersDataAndAFolderNameThatIsNoGameName) {
  const agent::ToolContext desktop{.caller = agent::ToolCaller::Desktop};
  const auto data = tool("register_game")->preview(desktop, {{"directory", state().roots.data_root.string()}});
  ASSERT_FALSE(data);
  EXPECT_EQ(data.error(), AppError::denied("不能登记文件系统根或与管理器数据重叠的游戏目录"));
  // The hex escape ends at N, which is not a hex digit, so the folder name contains the single
  // control byte 0x1B. No adapter was added here, and the folder's name is what gets refused as a
  // game name.
  const fs::path folder = make_game(root_ / "Games" / "Bad\x1bName");
  const auto named = tool("register_game")->preview(desktop, {{"directory", folder.string()}});
  ASSERT_FALSE(named);
  EXPECT_EQ(named.error(), AppError::invalid("游戏名称不能为空或包含控制字符"));
  EXPECT_EQ(count("SELECT count(*) FROM games"), 0);
}

// The record is read strictly at its top level and leniently inside target: approvedBy stops the
// launch, while note is passed over.
TEST_F(GameToolTurns, AnApprovedRecordWithAnAddedKeyIsRefusedButItsTargetIgnoresOne) {
  insert_game("g1", "Alpha", make_game(root_ / "Alpha"), "480");
  const auto launch = tool("launch_game");
  const auto preview = launch->preview(mcp_context(), {{"game_id", "g1"}});
  ASSERT_TRUE(preview) << preview.error().debug();
  EXPECT_EQ(preview->effect, 4);
  agent::ToolPreview added = *preview;
  added.payload["approvedBy"] = "hand";
  // The arguments are empty on purpose. The game comes from the approved record, which is why the
  // later execute starts g1 without being given an id.
  const auto refused = launch->execute(mcp_context(), json::object(), added);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::Json);
  EXPECT_TRUE(refused.error().text().starts_with("unknown field `approvedBy`")) << refused.error().text();
  EXPECT_TRUE(opened().empty());
  // A new copy of the untouched preview, so the key added above can't influence this half.
  agent::ToolPreview inside = *preview;
  inside.payload["target"]["note"] = "hand";
  const auto launched = launch->execute(mcp_context(), json::object(), inside);
  ASSERT_TRUE(launched) << launched.error().debug();
  EXPECT_EQ(opened(), (std::vector<std::string>{"steam://rungameid/480"}));
}

TEST_F(GameToolTurns, ANullLauncherClearsTheStoredOne) {
  const fs::path folder = make_game(root_ / "Alpha");
  // This test never creates run.sh, so clearing a launcher doesn't depend on the old one still
  // existing.
  insert_game("g1", "Alpha", folder, std::nullopt, {{"launchPath", (folder / "run.sh").string()}, {"keep", 1}});
  conversation(std::vector<std::string>{"g1"});
  start_call("update_game", {{"launch_path", nullptr}});
  const json request = approval();
  EXPECT_EQ(request["preview"]["launchPathEdit"], json({{"kind", "clear"}}));
  EXPECT_EQ(request["preview"]["currentLaunchPath"], (folder / "run.sh").string());
  EXPECT_EQ(request["preview"]["targetLaunchPath"], nullptr);
  EXPECT_EQ(request["preview"]["targetGameName"], "Alpha");
  answer(request, true);
  const json done = result();
  EXPECT_EQ(done["result"]["launchPath"], nullptr);
  // launchPath is removed from the metadata rather than stored as null, and the unrelated key
  // survives the edit.
  EXPECT_EQ(json::parse(*text("SELECT metadata_json FROM games WHERE id='g1'")), json({{"keep", 1}}));
}

}  // namespace
}  // namespace vlm::app::testing
