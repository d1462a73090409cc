// Rollback of committed transactions and recovery of unresolved ones: originals come back by
// identity, new content is kept aside, and anything that cannot be confirmed stays where it is.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine_fixture.hpp"
#include "files/transaction/commands.hpp"
#include "files/transaction/journal_store.hpp"
#include "files/transaction/plan.hpp"
#include "files/transaction/steps.hpp"
#include "files/transaction/undo.hpp"
#include "records/journal.hpp"
#include "fakes/checked_value.hpp"

namespace vlm::transaction::testing {
namespace {

using ::testing::HasSubstr;
using vlm::testing::read_file;
using vlm::testing::write_file;

// plan_file_ops answers the plan as text, so the id is found by parsing that text back into a
// plan.
std::string planned_id(const Result<std::string>& text) {
  EXPECT_TRUE(text.has_value()) << (text ? "" : text.error().display());
  return records::read_file_plan(*text)->id;
}

// Plans through `ctx` but applies through the engine's own context, so a caller's choice of
// desktop or plain context affects the planning alone. apply_plan needs no separate approval call
// here.
std::string applied_plan(const Engine& engine, std::vector<records::FileOp> ops, const TransactionContext& ctx) {
  const std::string id = vlm::testing::checked_value(create_generic_file_plan(ctx, std::move(ops), "s"), "the plan").id;
  auto applied = apply_plan(engine.ctx(), id);
  EXPECT_TRUE(applied) << applied.error().display();
  return id;
}

TEST(Rollback, RestoresTheOriginalFileAndKeepsTheNewOneInTheRetainedFolder) {
  Engine engine;
  write_file(engine.downloads() / "a.txt", "new");
  write_file(engine.game() / "a.txt", "old");
  // Taken before the apply, so the later comparison can tell the original file moved back from a
  // new file that merely holds the same bytes.
  const auto inode = inode_of(engine.game() / "a.txt");
  const auto id = applied_plan(engine, {copy_op(engine.downloads() / "a.txt", engine.game() / "a.txt")}, engine.ctx());

  ASSERT_TRUE(rollback_transaction(engine.ctx(), id));
  EXPECT_EQ(engine.status(id), "rolled_back");
  EXPECT_EQ(read_file(engine.game() / "a.txt"), "old");
  EXPECT_EQ(inode_of(engine.game() / "a.txt"), inode);
  // The plan has a single entry, numbered 0. What the rollback takes away from the game folder is
  // kept under that number in a folder named after the transaction.
  const auto retained = engine.game() / ".vlm-retained" / id / "0-undone";
  EXPECT_EQ(read_file(retained), "new");
  const auto journal = records::read_journal_entries_text(engine.journal_json(id));
  ASSERT_TRUE(journal);
  EXPECT_EQ((*journal)[0].state, "undone");

  // A second rollback of a rolled-back transaction changes nothing.
  ASSERT_TRUE(rollback_transaction(engine.ctx(), id));
  EXPECT_EQ(read_file(engine.game() / "a.txt"), "old");
}

TEST(Rollback, APlannedOrApprovedTransactionHasNotStarted) {
  Engine engine;
  write_file(engine.downloads() / "a", "a");
  // plan_file_ops stores the plan and goes no further, so the first rollback meets it as planned
  // and the second, after the approval, as approved. Neither state has any file change to undo.
  const auto id = planned_id(plan_file_ops(engine.ctx(), {copy_op(engine.downloads() / "a", engine.game() / "a")}, "s"));
  auto planned = rollback_transaction(engine.ctx(), id);
  ASSERT_FALSE(planned);
  EXPECT_EQ(planned.error().kind(), ErrorKind::Conflict);
  EXPECT_EQ(planned.error().text(), "此事务尚未开始执行");
  ASSERT_TRUE(approve_file_plan(engine.ctx(), id));
  EXPECT_EQ(rollback_transaction(engine.ctx(), id).error().text(), "此事务尚未开始执行");
}

TEST(Rollback, AnEditedWriteTextFileStopsTheRollbackAndStaysInPlace) {
  Engine engine;
  const auto id = applied_plan(engine, {write_op(engine.game() / "notes.txt", "first")}, engine.desktop());
  // The path still exists but no longer holds the "first" that the transaction wrote. Moving it
  // away would take the user's edit with it.
  write_file(engine.game() / "notes.txt", "edited");

  auto rolled = rollback_transaction(engine.ctx(), id);
  ASSERT_FALSE(rolled);
  EXPECT_EQ(rolled.error().text(), "事务文件内容已变化: " + (engine.game() / "notes.txt").native());
  EXPECT_EQ(read_file(engine.game() / "notes.txt"), "edited");
  // The dry run refused it before anything moved: the transaction is still committed.
  EXPECT_EQ(engine.status(id), "committed");
}

// The counterpart of the write-text case: an edit to a copied file does not stop the rollback. The
// edited content is moved aside instead of being deleted, so it can still be found.
TEST(Rollback, AnEditedCopiedFileWithoutInstallRecordsGoesToTheUndoPlace) {
  Engine engine;
  write_file(engine.downloads() / "a", "copied");
  const auto id = applied_plan(engine, {copy_op(engine.downloads() / "a", engine.game() / "a")}, engine.ctx());
  write_file(engine.game() / "a", "edited");
  ASSERT_TRUE(rollback_transaction(engine.ctx(), id));
  EXPECT_FALSE(fs::exists(engine.game() / "a"));
  EXPECT_EQ(read_file(engine.game() / ".vlm-retained" / id / "0-undone"), "edited");
}

TEST(Rollback, AFolderTheUserFilledAfterwardsStaysWhereItIs) {
  Engine engine;
  write_file(engine.downloads() / "a", "a");
  // The target's folder "made" does not exist yet, so the apply has to create it along with the
  // file. Undoing both would remove the folder too, if nothing else were in it.
  const auto id = applied_plan(engine, {copy_op(engine.downloads() / "a", engine.game() / "made/a")}, engine.ctx());
  write_file(engine.game() / "made/user.txt", "mine");
  ASSERT_TRUE(rollback_transaction(engine.ctx(), id));
  // The user's file keeps its folder in place, yet the rollback still succeeds and takes away the
  // file that the transaction brought.
  EXPECT_EQ(read_file(engine.game() / "made/user.txt"), "mine");
  EXPECT_FALSE(fs::exists(engine.game() / "made/a"));
}

TEST(Rollback, AnOccupiedRollbackTargetIsRefusedBeforeAnythingMoves) {
  Engine engine;
  write_file(engine.game() / "from.txt", "x");
  const auto id = applied_plan(engine, {move_op(engine.game() / "from.txt", engine.game() / "to.txt")}, engine.ctx());
  // The move left the old name free, and a new file now takes it. Putting "to.txt" back would
  // overwrite that file, so the whole rollback is refused and the status stays committed.
  write_file(engine.game() / "from.txt", "a new file under the old name");
  auto rolled = rollback_transaction(engine.ctx(), id);
  ASSERT_FALSE(rolled);
  EXPECT_EQ(rolled.error().text(), "回滚目标被占用: " + (engine.game() / "from.txt").native());
  EXPECT_EQ(read_file(engine.game() / "to.txt"), "x");
  EXPECT_EQ(engine.status(id), "committed");
}

TEST(Rollback, AnOlderJournalWithoutRenamesIsNeverUndoneAutomatically) {
  Engine engine;
  write_file(engine.downloads() / "a", "a");
  const auto id = applied_plan(engine, {copy_op(engine.downloads() / "a", engine.game() / "a")}, engine.ctx());
  // The stored journal is read, stripped of its first entry's renames and written back. Resetting
  // the optional makes the field absent, which is not the same as a list that happens to be empty.
  auto journal = records::read_journal_entries_text(engine.journal_json(id));
  ASSERT_TRUE(journal);
  (*journal)[0].renames.reset();
  {
    auto guard = engine.ctx().db.lock();
    ASSERT_TRUE(guard->execute("UPDATE file_transactions SET journal_json=?1 WHERE id=?2",
                               {records::write_journal_entries(*journal), id}));
  }
  auto rolled = rollback_transaction(engine.ctx(), id);
  ASSERT_FALSE(rolled);
  EXPECT_EQ(rolled.error().text(), "旧版事务日志没有记录文件身份，不能自动回滚，请人工检查原文件和备份");
  // The refusal leaves the applied copy alone: without recorded renames there is no proof of which
  // file on disk belongs to the transaction.
  EXPECT_EQ(read_file(engine.game() / "a"), "a");
}

// Plans that a crash right after their status change left "applying": the journal is written,
// no file was touched yet.
std::vector<std::string> crashed_after_status_change(const Engine& engine, const std::vector<std::string>& names) {
  // All plans are created before the first is marked "applying", so none of them is planned while
  // another stands unresolved.
  std::vector<records::FilePlan> plans;
  for (const auto& name : names) {
    write_file(engine.downloads() / name, name);
    auto plan = create_generic_file_plan(engine.ctx(), {copy_op(engine.downloads() / name, engine.game() / name)}, "s");
    plans.push_back(vlm::testing::checked_value(std::move(plan), "the plan"));
  }
  std::vector<std::string> ids;
  for (const auto& plan : plans) {
    // The journal is built as for a real apply and then recorded together with the status, but no
    // step is run. The ids come back in the order of `names`, so index 0 belongs to the first
    // name.
    const auto entries = vlm::testing::checked_value(build_journal_entries(engine.ctx(), plan), "the journal");
    EXPECT_TRUE(record_transaction_state(engine.ctx(), plan.id, "applying", entries));
    ids.push_back(plan.id);
  }
  return ids;
}

TEST(Recovery, RollsBackEveryUnresolvedTransactionNewestFirst) {
  Engine engine;
  const auto ids = crashed_after_status_change(engine, {"older", "newer"});
  const auto& older = ids[0];
  const auto& newer = ids[1];
  {
    auto guard = engine.ctx().db.lock();
    // Both plans are created within moments of each other, so their own times are a weak basis for
    // an order. Moving one back to 2020 makes it the older beyond doubt.
    ASSERT_TRUE(guard->execute("UPDATE file_transactions SET created_at='2020-01-01T00:00:00.000Z' WHERE id=?1", {older}));
  }
  auto recovered = recover_pending_transactions(engine.ctx());
  ASSERT_TRUE(recovered) << recovered.error().display();
  // Comparing whole vectors checks the order as well as the members: the newer id has to come
  // first.
  EXPECT_EQ(*recovered, (std::vector<std::string>{newer, older}));
  EXPECT_EQ(engine.status(older), "rolled_back");
  EXPECT_EQ(engine.status(newer), "rolled_back");
}

// Recovery stops at the first failure instead of skipping to the next transaction. As it goes from
// newest to oldest, a broken newer one shields the older from being undone out of order.
TEST(Recovery, AFailureOfTheNewerLeavesTheOlderUntouched) {
  Engine engine;
  const auto ids = crashed_after_status_change(engine, {"older", "newer"});
  const auto& older = ids[0];
  const auto& newer = ids[1];
  {
    auto guard = engine.ctx().db.lock();
    ASSERT_TRUE(guard->execute("UPDATE file_transactions SET created_at='2020-01-01T00:00:00.000Z' WHERE id=?1", {older}));
    // The newer one's journal lost its row: its reading fails.
    ASSERT_TRUE(guard->execute("DELETE FROM file_transaction_journal WHERE transaction_id=?1", {newer}));
  }
  auto recovered = recover_pending_transactions(engine.ctx());
  ASSERT_FALSE(recovered);
  EXPECT_EQ(recovered.error().text(), "文件事务日志缺少条目");
  // Still "applying", so a later recovery can take it up once the newer one has been resolved.
  EXPECT_EQ(engine.status(older), "applying");
}

}  // namespace
}  // namespace vlm::transaction::testing
