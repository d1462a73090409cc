// The engine's hooks for the adapter-package transactions refusing what would leave files and
// registry disagreeing: a removal plan that is not one whole-folder move, the rollback of an
// install while games are bound to it, of a removal that a later install overtook, the apply of
// an install whose draft was deleted, and update records without their previous package.
#include "games/adapter_packages/transaction_hooks.hpp"

#include <gtest/gtest.h>

#include "catalog_fixture.hpp"
#include "core/util/program_stop.hpp"
#include "core/util/uuid.hpp"
#include "files/transaction/commands.hpp"
#include "files/transaction/plan.hpp"
#include "games/adapter_packages/catalog_release.hpp"
#include "games/adapter_packages/deployments.hpp"
#include "games/adapter_packages/draft_removal.hpp"
#include "games/adapter_packages/drafts.hpp"
#include "games/adapter_packages/install.hpp"
#include "games/adapter_packages/plugin_transactions.hpp"
#include "games/adapter_packages/removal.hpp"
#include "games/adapter_packages/workflow_lock.hpp"
#include "storage/location/file_transaction_lock.hpp"

namespace vlm::adapter_packages::testing {
namespace {

using vlm::testing::write_file;

class PluginHooks : public CatalogWorkspace {
 public:
  // Takes the workflow lock first and the global file lock second, and holds both for the whole
  // install. Both are released on return, so a test may take the file lock itself afterwards. A
  // failed ASSERT here leaves only this helper, not the calling test.
  void install_demo() {
    auto workflow = plugin_workflow_lock();
    auto files = storage_location::lock_global_state();
    auto installed = install_catalog_release(ctx(), demo_release("1.0.0", demo_adapter()), std::nullopt);
    ASSERT_TRUE(installed) << installed.error().debug();
  }
  // Takes the row inserted last, so after two installs it gives the id of the second.
  std::string transaction_of(const std::string& kind) {
    return scalar<std::string>("SELECT id FROM file_transactions WHERE kind=?1 ORDER BY rowid DESC LIMIT 1", {kind});
  }
  // game_b is inserted before game_a, yet the refusal further down names A, so the game in the
  // message is not simply the first one inserted.
  void bind_games() {
    exec(
        "INSERT INTO games(id,name,slug,root_path,adapter_slug,created_at,updated_at) "
        "VALUES ('game_b','B','demo-game','/games/b','demo-game','t','t'),"
        "('game_a','A','demo-game','/games/a','demo-game','t','t')");
  }
};

TEST_F(PluginHooks, ARemovalPlanOfTwoEntriesIsRefusedAtCommitAndUndone) {
  install_demo();
  const fs::path stray = roots().staging_dir() / "note.txt";
  write_file(stray, "note");
  const fs::path removed = removed_plugins_dir(roots());
  // The first move alone would be a proper removal of the package folder. The second one, of an
  // unrelated staging file, is what breaks the rule of a single whole-folder move.
  std::vector<records::FileOp> operations{
      records::MoveOp{package_dir().string(), (removed / util::new_prefixed_id("package")).string()},
      records::MoveOp{stray.string(), (removed / "note.txt").string()}};
  // The plan itself passes this check with two moves: the limit belongs to adapter-package
  // removals and is not a general rule for file plans.
  auto plan = transaction::validate_file_plan(ctx(), std::move(operations), "移除适配包 demo-game 1.0.0（可回滚）", true,
                                              std::nullopt);
  ASSERT_TRUE(plan) << plan.error().debug();
  records::DeploymentRecord record;
  record.content = records::package_content(demo_adapter(), demo_skill());
  record.plugin_enabled = true;
  record.skill_enabled = true;
  {
    // The block ends the database lock before the transaction starts, since that works through the
    // same ctx().
    auto locked = ctx().db.lock();
    // Ties the hand-made plan to the package, so that the removal hook has a record to work from
    // and the query on plugin_removals below has a row to read.
    ASSERT_TRUE(record_plugin_removal(locked.conn(), *plan, "demo-game", records::write_deployment_record(record), ""));
  }
  // The lambda keeps the global file lock for just this call; it is released before the checks
  // begin.
  auto refused = [&] {
    auto files = storage_location::lock_global_state();
    return fail_approved_transaction(ctx(), plan->id);
  }();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::Invalid);
  EXPECT_EQ(refused.error().text(), "适配包移除必须移动一个完整包目录");
  // The refusal comes at commit, when the moves have been made, so these checks prove the undo:
  // both package files are back with their old bytes and the stray note is at its first place. The
  // registry agrees, with the plugin row kept and the removal not marked as done.
  EXPECT_EQ(file_sha("adapter.json"), sha256_of(demo_adapter()));
  EXPECT_EQ(file_sha("SKILL.md"), sha256_of(demo_skill()));
  EXPECT_TRUE(fs::exists(stray));
  EXPECT_EQ(scalar<std::int64_t>("SELECT count(*) FROM plugins WHERE slug='demo-game'"), 1);
  EXPECT_EQ(scalar<std::int64_t>("SELECT removed FROM plugin_removals WHERE transaction_id=?1", {plan->id}), 0);
  // Rules out only "committed" and leaves open which other status the undone transaction ends in.
  EXPECT_NE(scalar<std::string>("SELECT status FROM file_transactions WHERE id=?1", {plan->id}), "committed");
}

// The program's end stops the apply before it starts, and the row stays approved, as a kill there
// leaves it: no "failed" is recorded on the way out.
TEST_F(PluginHooks, AnApplyStoppedByTheProgramsEndIsNotRecordedFailed) {
  install_demo();
  // A single move of the whole package folder, which is the shape a removal must have, so the stop
  // request is the only reason left for the apply to end.
  auto removal = transaction::validate_file_plan(
      ctx(), {records::MoveOp{package_dir().string(), (removed_plugins_dir(roots()) / "package_x").string()}},
      "移除适配包 demo-game 1.0.0（可回滚）", true, std::nullopt);
  ASSERT_TRUE(removal) << removal.error().debug();
  records::DeploymentRecord record;
  record.content = records::package_content(demo_adapter(), demo_skill());
  {
    auto locked = ctx().db.lock();
    ASSERT_TRUE(record_plugin_removal(locked.conn(), *removal, "demo-game", records::write_deployment_record(record), ""));
  }
  // The stop request outlives a single call, so it is cleared before use, in case an earlier test
  // left one.
  util::reset_program_stop();
  util::request_program_stop();
  auto stopped = [&] {
    auto files = storage_location::lock_global_state();
    return fail_approved_transaction(ctx(), removal->id);
  }();
  // Cleared before the first assertion: a failing ASSERT returns at once and would otherwise leave
  // the request standing for later tests in the same process.
  util::reset_program_stop();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind(), ErrorKind::Cancelled);
  // Approved, together with the unchanged manifest below, means that the plan has not been used up
  // and no file has moved.
  EXPECT_EQ(scalar<std::string>("SELECT status FROM file_transactions WHERE id=?1", {removal->id}), "approved");
  EXPECT_EQ(file_sha("adapter.json"), sha256_of(demo_adapter()));
}

TEST_F(PluginHooks, AnInstallIsNotRolledBackWhileGamesAreBound) {
  install_demo();
  // Looked up by kind because install_demo does not hand back the id of its transaction.
  const std::string id = transaction_of("catalog_plugin_install");
  bind_games();
  auto refused = transaction::rollback_transaction(ctx(), id);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::Conflict);
  EXPECT_EQ(refused.error().text(),
            "「A」仍绑定此适配包，请先在「游戏库 → 对应游戏更多操作 → 选择适配包 → 移除适配包」解绑后重试");
  // A refused rollback must change nothing on either side: the transaction stays committed, the
  // manifest keeps its bytes and the plugin stays registered.
  EXPECT_EQ(scalar<std::string>("SELECT status FROM file_transactions WHERE id=?1", {id}), "committed");
  EXPECT_EQ(file_sha("adapter.json"), sha256_of(demo_adapter()));
  EXPECT_EQ(scalar<std::int64_t>("SELECT count(*) FROM plugins WHERE slug='demo-game'"), 1);

  // Unbound, the rollback takes files and registration away and tells the listener.
  exec("UPDATE games SET adapter_slug=NULL");
  // Drops what the listener heard from the install, so the list checked at the end holds the
  // rollback's notice alone.
  forget_told();
  ASSERT_TRUE(transaction::rollback_transaction(ctx(), id));
  EXPECT_FALSE(fs::exists(package_dir() / "adapter.json"));
  EXPECT_EQ(scalar<std::int64_t>("SELECT count(*) FROM plugins"), 0);
  EXPECT_EQ(scalar<std::int64_t>("SELECT count(*) FROM skills WHERE name='demo-game'"), 0);
  EXPECT_EQ(told(), std::vector<std::string>{"demo-game"});
}

TEST_F(PluginHooks, AnOlderRemovalIsFrozenOnceThePackageIsInstalledAgain) {
  install_demo();
  // Despite its name this also carries the removal out: the plugins table is empty right after it.
  // The value returned is the transaction id that the rollback needs.
  auto removal = plan_plugin_removal(ctx(), "demo-game");
  ASSERT_TRUE(removal) << removal.error().debug();
  EXPECT_EQ(scalar<std::int64_t>("SELECT count(*) FROM plugins"), 0);
  install_demo();
  // The package is installed again by now, so restoring the old folder would collide with the
  // newer one. The refusal leaves the removal committed.
  auto refused = transaction::rollback_transaction(ctx(), *removal);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "已存在更新的适配包安装或移除操作，不能直接恢复旧包");
  EXPECT_EQ(scalar<std::string>("SELECT status FROM file_transactions WHERE id=?1", {*removal}), "committed");
}

TEST_F(PluginHooks, AnInstallPlanWhoseDraftWasDeletedIsNotApplied) {
  auto written = create_plugin_draft(ctx(), "demo-game", demo_adapter(), demo_skill());
  ASSERT_TRUE(written) << written.error().debug();
  // The draft's own files are written by a plan too, and must be in place before an install can be
  // planned from them.
  apply(written->plan.id);
  auto preview = plan_plugin_install(ctx(), written->draft.id);
  ASSERT_TRUE(preview) << preview.error().debug();
  // Deleted between planning and applying: the install plan was valid when it was made, so the
  // apply has to look at the draft again.
  ASSERT_TRUE(delete_plugin_draft_locked(ctx(), written->draft.id));

  auto refused = transaction::apply_plan(ctx(), preview->plan.id);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::Conflict);
  EXPECT_EQ(refused.error().text(), "插件草稿已删除或正在恢复；如果仍在回收站，请先恢复草稿");
  // Refused before anything was placed, so not even an empty package folder is left.
  EXPECT_FALSE(fs::exists(package_dir()));
}

TEST_F(PluginHooks, AnUpdateRecordMustNameThePackageItReplaces) {
  const auto content = records::package_content(demo_adapter(), demo_skill());
  // The two differ only in the transaction id of the earlier deployment, so the cases below can
  // tell a missing id from other faults.
  const records::PreviousPackage without_id{content, std::nullopt, true, true};
  const records::PreviousPackage with_id{content, std::string("txn_old"), true, true};
  struct Case {
    std::string name;
    records::DeploymentRecord record;
    std::string message;
  };
  // The first two cases lack a usable previous package: one has none, the other has one without an
  // id, and both get the same message. The last two carry a complete one, so their refusal can
  // come only from the version number 2 or from the game registration, which an update must not
  // have.
  const std::vector<Case> cases = {
      {"no previous", {1, std::nullopt, content, std::nullopt, true, true}, "云适配包更新缺少旧版部署记录"},
      {"previous without id", {1, std::nullopt, content, without_id, true, true}, "云适配包更新缺少旧版部署记录"},
      {"version 2", {2, std::nullopt, content, with_id, true, true}, "云适配包更新记录无效"},
      {"with a game",
       {1, records::CatalogGameRegistration{"/g", "G"}, content, with_id, true, true},
       "云适配包更新记录无效"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Rows of earlier cases stay in the table, so each case needs an id of its own, from txn_case0
    // to txn_case3.
    const std::string id = "txn_case" + std::to_string(n++);
    exec(
        "INSERT INTO plugin_deployments(transaction_id,slug,package_json,install_path,created_at) "
        "VALUES (?1,'demo-game',?2,'/p','t')",
        {id, records::write_deployment_record(c.record)});
    // Taken after the insert and released at the end of each turn, so that the next turn's exec
    // does not run into it.
    auto locked = ctx().db.lock();
    auto step = update_catalog_plugin_step(locked.conn(), id);
    ASSERT_FALSE(step) << c.name;
    EXPECT_EQ(step.error().kind(), ErrorKind::Invalid) << c.name;
    EXPECT_EQ(step.error().text(), c.message) << c.name;
  }
}

}  // namespace
}  // namespace vlm::adapter_packages::testing
