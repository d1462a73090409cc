// Install tools inside agent turns against the chat-completions fake: the model installs a library
// archive and uninstalls a mod, the page answers the approval request, and the files of the game
// folder and the rows of manager.db show what was done; and start-up derives the install statuses
// again from the transactions.
#include <gtest/gtest.h>

#include "install_tools_fixture.hpp"
#include "storage/db/manager_db.hpp"
#include "storage/schema/open.hpp"

namespace vlm::app::testing {
namespace {

// The uninstall and library tests compare errors by equality, so this text must match the tool's
// hint byte for byte, punctuation included.
constexpr std::string_view kLibraryConflictHint =
    "涉及已安装文件时，先用 list_installs 和 inspect_install 核对归属与建议操作。预览过期时，重新匹配并提交新安装计划。保留冲突文件，勿用 "
    "plan_file_ops 或 trash_paths 绕过。";

class InstallToolTurns : public InstallToolsTest {
 protected:
  // The fields sit inside a "request" object and use camelCase, whereas the uninstall_mod calls
  // below pass flat game_id and install_id.
  json library_call(const std::string& entry) const {
    return json{{"request", {{"gameId", kGame}, {"artifactId", entry}, {"mode", "adapter"}, {"modType", "data"}}}};
  }
  // Counts only plans still waiting: a row drops out once its status leaves 'planned', so 1 means
  // stored but not carried out.
  std::int64_t planned_library_installs() {
    return count("SELECT count(*) FROM file_transactions WHERE kind='library_install' AND status='planned'");
  }
};

TEST_F(InstallToolTurns, ALibraryInstallWaitsForApprovalThenCommitsItsStoredPlanOnce) {
  const std::string entry = file_in_library({{"Data/mod.esp", "plugin bytes"}, {"Data/textures/rock.dds", "rock"}},
                                            "rock.zip");
  const json arguments = library_call(entry);
  start_turn("request_approval", {ToolCallPiece{0, "call_1", "install_library_mod", arguments.dump()}});

  const json request = wait_for("approval-request");
  EXPECT_EQ(request["payload"]["title"], "install_library_mod");
  // These two checks must come before respond(): while the request is open the plan row already
  // exists, but no file has reached the game folder.
  EXPECT_EQ(planned_library_installs(), 1);
  EXPECT_FALSE(fs::exists(game_ / "mod.esp"));
  respond(request, true);

  const json result = tool_result();
  ASSERT_EQ(result["status"], "done") << result.dump();
  const json& committed = result["result"];
  EXPECT_EQ(committed["status"], "committed");
  // Both archive entries count. Their leading "Data/" is dropped on the way in, so
  // Data/textures/rock.dds is looked up below as textures/rock.dds under game_.
  EXPECT_EQ(committed["fileCount"], 2);
  // The install id is fixed at preview time and carried through to the commit, so what was
  // approved can be matched to what was installed.
  EXPECT_EQ(committed["installId"], request["payload"]["preview"]["installId"]);
  const std::string txn = committed["transactionId"];
  EXPECT_TRUE(txn.starts_with("txn_")) << txn;
  EXPECT_EQ(scalar("SELECT status FROM file_transactions WHERE id=?1", txn), "committed");
  EXPECT_EQ(digest_of(game_ / "mod.esp"), digest_text("plugin bytes"));
  EXPECT_EQ(digest_of(game_ / "textures" / "rock.dds"), digest_text("rock"));
  EXPECT_EQ(install_status(committed["installId"]), "enabled");

  // The same approved preview executed again finds its plan no longer waiting.
  agent::ToolPreview approved{request["payload"]["preview"], 2};
  // The plan id is the transaction id, whose row is 'committed' by now, so a second execute has no
  // planned row to take and must fail with a conflict.
  approved.plan_id = txn;
  auto again = tool("install_library_mod")->execute(in_conversation(conversation_), arguments, approved);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), AppError::conflict("计划不存在或不再等待审批\n" + std::string(kLibraryConflictHint)));
}

TEST_F(InstallToolTurns, FullTrustInstallsWithoutAsking) {
  const std::string entry = file_in_library({{"Data/mod.esp", "plugin bytes"}}, "rock.zip");
  start_turn("full_trust", {ToolCallPiece{0, "call_1", "install_library_mod", library_call(entry).dump()}});
  const json result = tool_result();
  EXPECT_EQ(result["result"]["status"], "committed") << result.dump();
  // Checked after tool_result() has returned, when the install is over; checked earlier, an empty
  // list would prove nothing.
  EXPECT_TRUE(events("approval-request").empty());
  EXPECT_EQ(digest_of(game_ / "mod.esp"), digest_text("plugin bytes"));
}

TEST_F(InstallToolTurns, ARejectedLibraryInstallLeavesItsPlanPlanned) {
  const std::string entry = file_in_library({{"Data/mod.esp", "plugin bytes"}}, "rock.zip");
  start_turn("request_approval", {ToolCallPiece{0, "call_1", "install_library_mod", library_call(entry).dump()}});
  respond(wait_for("approval-request"), false);
  // Waiting for the tool result first ensures the refusal has been handled before the plan row and
  // the folder are examined.
  EXPECT_NE(tool_result()["status"], "done");
  EXPECT_EQ(planned_library_installs(), 1);
  EXPECT_FALSE(fs::exists(game_ / "mod.esp"));
}

TEST_F(InstallToolTurns, AnApprovedUninstallMovesTheModToTheTrash) {
  // The digest is taken before the install, so the equality at the end shows that uninstalling
  // brings the game folder back to its state without the mod.
  const auto before = digest_tree(game_);
  const std::string id = install({{"Data/mod.esp", "plugin"}}, "mod.zip", "Rock Pack");
  start_turn("request_approval",
             {ToolCallPiece{0, "call_1", "uninstall_mod", json{{"game_id", kGame}, {"install_id", id}}.dump()}});
  const json request = wait_for("approval-request");
  // The preview's id is the key of a file_transactions row that exists before approval, and the
  // committed result must report the same id.
  const std::string plan_id = request["payload"]["preview"]["id"];
  EXPECT_EQ(scalar("SELECT kind FROM file_transactions WHERE id=?1", plan_id), "internal");
  EXPECT_EQ(scalar("SELECT summary FROM file_transactions WHERE id=?1", plan_id), "卸载 Rock Pack");
  respond(request, true);
  const json result = tool_result();
  EXPECT_EQ(result["result"]["status"], "committed") << result.dump();
  EXPECT_EQ(result["result"]["plan"]["id"], plan_id);
  EXPECT_EQ(install_status(id), "uninstalled");
  EXPECT_EQ(digest_tree(game_), before);
}

TEST_F(InstallToolTurns, AFileEditedAfterTheUninstallPreviewStopsItsExecution) {
  const std::string id = install({{"Data/mod.esp", "plugin"}}, "mod.zip", "Rock Pack");
  start_turn("request_approval",
             {ToolCallPiece{0, "call_1", "uninstall_mod", json{{"game_id", kGame}, {"install_id", id}}.dump()}});
  const json request = wait_for("approval-request");
  const std::string plan_id = request["payload"]["preview"]["id"];
  // The edit has to fall between the approval request and the answer: the preview saw the
  // installed bytes, while execution meets different ones and must check again.
  write_file(game_ / "mod.esp", "edited after the preview");
  respond(request, true);
  const json result = tool_result();
  EXPECT_EQ(result["status"], "error");
  EXPECT_NE(result.dump().find("至少一个文件在安装后发生修改"), std::string::npos) << result.dump();
  // The refusal leaves everything as it was: the plan is still 'planned', the user's edited bytes
  // stay on disk and the install remains enabled.
  EXPECT_EQ(scalar("SELECT status FROM file_transactions WHERE id=?1", plan_id), "planned");
  EXPECT_EQ(read_file(game_ / "mod.esp"), "edited after the preview");
  EXPECT_EQ(install_status(id), "enabled");
}

TEST_F(InstallToolTurns, AnUninstallOutsideTheWorkspaceIsRefusedBeforeAnyPlan) {
  const std::string id = install({{"Data/mod.esp", "plugin"}}, "mod.zip", "Rock Pack");
  add_bare_game();
  const std::string conversation = new_conversation({"bare"});
  // Calls preview directly, without a turn. The game id matches the one given to new_conversation,
  // but the install was made before that game was added, so naming a workspace game is not enough
  // to reach it.
  auto preview =
      tool("uninstall_mod")->preview(in_conversation(conversation), json{{"game_id", "bare"}, {"install_id", id}});
  ASSERT_FALSE(preview);
  EXPECT_EQ(preview.error(), AppError::invalid("请明确提供当前工作区中的目标游戏 ID"));
  // A zero count shows that the refusal came before any uninstall row was written.
  EXPECT_EQ(count("SELECT count(*) FROM install_transactions WHERE action='uninstall'"), 0);
}

TEST_F(InstallToolTurns, StartUpDerivesAStatusEditedWhileTheProgramWasStopped) {
  const std::string id = install({{"Data/mod.esp", "plugin"}}, "mod.zip", "Rock Pack");
  // The path is copied out first because state_ is obtained from the app, which is destroyed two
  // lines down.
  const fs::path database = state_->roots.data_root / "manager.db";
  runtime_->shutdown();
  app_.reset();
  {
    // The inner scope closes this connection before the new app opens the database.
    auto db = schema::open_manager_db(database);
    ASSERT_TRUE(db) << db.error().debug();
    // Only the derived values are falsified, here the status and below it the two counters; the
    // transactions still record the install, which gives start-up something to rebuild from.
    ASSERT_TRUE(db->lock()->execute("UPDATE installs SET status='uninstalled' WHERE id=?1", {id}));
    ASSERT_TRUE(db->lock()->execute("UPDATE games SET installed_mod_count=0,enabled_mod_count=0"));
  }
  // Reusing the same directory makes the new app start on the edited database. The runtime was
  // shut down, so a new one is made as well, and state_ is fetched again from the new app.
  app_ = std::make_unique<TestApp>(dir_ / "app");
  ASSERT_TRUE(setup_app(*app_));
  runtime_ = std::make_shared<AsyncRuntime>(1);
  app_->state().manage(CommandRuntime{runtime_});
  state_ = app_->try_state<AppState>();
  // Start-up has to overrule the edit: 'uninstalled' turns back to 'enabled', and the game's
  // counter goes from 0 to 1.
  EXPECT_EQ(scalar("SELECT status FROM installs WHERE id=?1", id), "enabled");
  EXPECT_EQ(count("SELECT installed_mod_count FROM games WHERE id=?1", std::string(kGame)), 1);
}

}  // namespace
}  // namespace vlm::app::testing
