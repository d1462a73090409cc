// A file plan's whole life on real folders and a real manager.db: planning, approval with
// apply, the journal it leaves, refusals before anything is touched, and a failure halfway.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/util/uuid.hpp"
#include "engine_fixture.hpp"
#include "files/transaction/apply.hpp"
#include "files/transaction/commands.hpp"
#include "files/transaction/journal_store.hpp"
#include "files/transaction/plan.hpp"
#include "records/journal.hpp"

namespace vlm::transaction::testing {
namespace {

using ::testing::HasSubstr;
using vlm::testing::read_file;
using vlm::testing::write_file;

// Takes file plans through plan_file_ops, apply_plan and rollback_transaction and compares three
// things after each step: the folders on disk, the status of the transaction row and the journal
// stored with it. Planning returns JSON text, which read_plan turns into a FilePlan whose id leads
// to the other two. A plan goes from planned to approved to committed, or to rolled_back when an
// entry fails; apply_plan does the approval itself, while apply_transaction_locked needs it done
// already. The last tests register steps that run after an apply or a rollback and record their
// order.
records::FilePlan read_plan(const Result<std::string>& text) {
  EXPECT_TRUE(text.has_value()) << (text ? "" : text.error().display());
  auto plan = records::read_file_plan(*text);
  EXPECT_TRUE(plan.has_value());
  return *plan;
}

TEST(ApplyPlan, CopyFromDownloadsIsReviewedCommittedAndCannotBeAppliedTwice) {
  Engine engine;
  write_file(engine.downloads() / "mod.pak", "payload bytes");
  const auto plan = read_plan(
      plan_file_ops(engine.ctx(), {copy_op(engine.downloads() / "mod.pak", engine.game() / "Mods/mod.pak")}, "安装 mod"));

  ASSERT_TRUE(plan.id.starts_with("txn_"));
  // The 4 skips the prefix "txn_"; what remains has to be a UUID.
  EXPECT_TRUE(util::is_uuid_text(plan.id.substr(4)));
  // In UUID text the version digit is at index 14, after 8 and 4 hex digits, two hyphens and no
  // more. With the prefix that is index 18, and '4' marks a random UUID.
  EXPECT_EQ(plan.id[4 + 14], '4');
  ASSERT_EQ(plan.entries.size(), 1u);
  EXPECT_EQ(plan.entries[0].impact, "add");
  EXPECT_TRUE(plan.requires_review);
  // "payload bytes" is 7 + 1 + 5 = 13 bytes long.
  EXPECT_EQ(plan.total_bytes, 13u);
  EXPECT_EQ(engine.status(plan.id), "planned");
  EXPECT_EQ(engine.column(plan.id, "kind"), "files");

  auto applied = apply_plan(engine.ctx(), plan.id);
  ASSERT_TRUE(applied) << applied.error().display();
  EXPECT_EQ(engine.status(plan.id), "committed");
  EXPECT_EQ(read_file(engine.game() / "Mods/mod.pak"), "payload bytes");
  // A copy leaves its source in downloads as it was.
  EXPECT_EQ(read_file(engine.downloads() / "mod.pak"), "payload bytes");
  const auto journal = nlohmann::json::parse(engine.journal_json(plan.id));
  ASSERT_TRUE(journal.is_array());
  EXPECT_EQ(journal[0]["state"], "done");
  EXPECT_FALSE(engine.column(plan.id, "finished_at").empty());

  // The plan is committed by now, so this is refused at the approval, before the engine is
  // reached.
  auto again = apply_plan(engine.ctx(), plan.id);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), ErrorKind::Conflict);
  EXPECT_EQ(again.error().text(), "计划不存在或不再等待审批");
  // Through the engine's own entry the same plan is no longer approved.
  auto direct = apply_transaction_locked(engine.desktop(), plan.id);
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().text(), "计划尚未批准，或已执行");
}

TEST(ApplyPlan, TargetChangedAfterPlanningIsRefusedAndThePlanStaysApproved) {
  Engine engine;
  write_file(engine.downloads() / "a.txt", "new");
  write_file(engine.game() / "a.txt", "old");
  const auto plan = read_plan(
      plan_file_ops(engine.ctx(), {copy_op(engine.downloads() / "a.txt", engine.game() / "a.txt")}, "s"));
  EXPECT_EQ(plan.entries[0].impact, "overwrite");
  // Planning saw "old". The file is changed after that, so what the plan recorded about its target
  // no longer holds.
  write_file(engine.game() / "a.txt", "edited by the user");

  auto applied = apply_plan(engine.ctx(), plan.id);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().kind(), ErrorKind::Conflict);
  EXPECT_EQ(applied.error().text(), "预览之后目标文件已变化，请重新生成计划");
  // The approval is stored before the targets are compared, and the refusal does not take it back.
  // The empty journal shows that no entry was begun.
  EXPECT_EQ(engine.status(plan.id), "approved");
  EXPECT_EQ(engine.journal_json(plan.id), "[]");
  EXPECT_EQ(read_file(engine.game() / "a.txt"), "edited by the user");
}

TEST(ApplyPlan, OverwriteParksTheOriginalInBackupsWithItsIdentity) {
  Engine engine;
  write_file(engine.downloads() / "a.txt", "new");
  write_file(engine.game() / "a.txt", "old");
  // Taken before the apply: a rename keeps the inode number, while a copy made beside the original
  // would have another. Equal numbers below therefore show that the original file itself was moved
  // to the backups.
  const auto inode = inode_of(engine.game() / "a.txt");
  const auto plan = read_plan(
      plan_file_ops(engine.ctx(), {copy_op(engine.downloads() / "a.txt", engine.game() / "a.txt")}, "s"));
  ASSERT_TRUE(apply_plan(engine.ctx(), plan.id));

  const auto backup = engine.data_root() / "backups" / plan.id / "0.original";
  EXPECT_EQ(read_file(backup), "old");
  EXPECT_EQ(inode_of(backup), inode);
  EXPECT_EQ(read_file(engine.game() / "a.txt"), "new");
}

TEST(ApplyPlan, MissingParentFoldersAreCreatedAndMovedIntoPlaceOutermostFirst) {
  Engine engine;
  write_file(engine.downloads() / "a.txt", "x");
  const auto plan = read_plan(
      plan_file_ops(engine.ctx(), {copy_op(engine.downloads() / "a.txt", engine.game() / "one/two/a.txt")}, "s"));
  ASSERT_TRUE(apply_plan(engine.ctx(), plan.id));
  EXPECT_EQ(read_file(engine.game() / "one/two/a.txt"), "x");

  const auto journal = records::read_journal_entries_text(engine.journal_json(plan.id));
  ASSERT_TRUE(journal);
  const auto& entry = (*journal)[0];
  ASSERT_EQ(entry.created_dirs.size(), 2u);
  // created_dirs lists the innermost folder first, the order in which nested empty folders can be
  // removed.
  EXPECT_EQ(entry.created_dirs[0], (engine.game() / "one/two").native());
  // Two renames for the missing folders and one for the file. They run the other way round from
  // created_dirs, "one" before "one/two", because a parent must be in place before something can
  // be moved into it.
  ASSERT_EQ(entry.renames->size(), 3u);
  EXPECT_EQ((*entry.renames)[0].to, (engine.game() / "one").native());
  // Marks the rename as one of a folder that must be empty, so that undoing it cannot carry off
  // files put there later.
  EXPECT_TRUE((*entry.renames)[0].empty_dir_only);
  EXPECT_EQ((*entry.renames)[1].to, (engine.game() / "one/two").native());
  // The last rename places the file, and the place kept for undoing it is the entry's own undo
  // path.
  EXPECT_EQ((*entry.renames)[2].retain_at, entry.undo);
}

TEST(ApplyPlan, MoveWithinOneVolumeIsOneJournalledRename) {
  Engine engine;
  write_file(engine.game() / "old/a.txt", "x");
  // The same number at the new path proves that the file was renamed and not copied and deleted.
  const auto inode = inode_of(engine.game() / "old/a.txt");
  const auto plan = read_plan(
      plan_file_ops(engine.ctx(), {move_op(engine.game() / "old/a.txt", engine.game() / "new.txt")}, "s"));
  EXPECT_EQ(plan.entries[0].impact, "move");
  ASSERT_TRUE(apply_plan(engine.ctx(), plan.id));
  EXPECT_EQ(inode_of(engine.game() / "new.txt"), inode);
  EXPECT_FALSE(fs::exists(engine.game() / "old/a.txt"));
  const auto journal = records::read_journal_entries_text(engine.journal_json(plan.id));
  ASSERT_TRUE(journal);
  // The target's folder exists already, so no folder renames are added and the move is a single
  // step.
  ASSERT_EQ((*journal)[0].renames->size(), 1u);
  // A rename within one volume needs no staged copy, so there is no payload in the entry's work
  // folder.
  EXPECT_FALSE(fs::exists((*journal)[0].undo + ".work/payload"));
}

TEST(ApplyPlan, FailureInTheThirdEntryUndoesTheFirstTwoAndStoresTheError) {
  Engine engine;
  for (const char* name : {"a", "b", "c", "d", "e"}) write_file(engine.downloads() / name, name);
  std::vector<records::FileOp> ops;
  // One copy per name, in order, so the journal indexes 0 to 4 stand for "a" to "e".
  for (const char* name : {"a", "b", "c", "d", "e"}) ops.push_back(copy_op(engine.downloads() / name, engine.game() / name));
  const auto plan = read_plan(plan_file_ops(engine.ctx(), std::move(ops), "five"));

  // Someone puts a file where the third entry will place its copy, after the pre-check.
  static fs::path blocker;
  static int entry_writes = 0;
  // Set again on each run, since statics keep their values when the test is repeated in one
  // process.
  blocker = engine.game() / "c";
  entry_writes = 0;
  set_journal_step_observer([](std::string_view step) {
    // The pre-check passed; the sixth entry write is entry 2's "intent".
    if (step == "entry" && ++entry_writes == 7) write_file(blocker, "someone else's");
  });
  auto applied = apply_plan(engine.ctx(), plan.id);
  // Removed before the assertions, so that an early return from a failing ASSERT cannot leave the
  // observer in place for later tests.
  set_journal_step_observer(nullptr);

  ASSERT_FALSE(applied);
  EXPECT_THAT(applied.error().text(), HasSubstr("目标已存在"));
  // Once the finished entries are undone, the transaction ends as rolled_back and its row keeps
  // the error that caused it.
  EXPECT_EQ(engine.status(plan.id), "rolled_back");
  EXPECT_THAT(engine.column(plan.id, "error"), HasSubstr("目标已存在"));
  EXPECT_FALSE(fs::exists(engine.game() / "a"));
  EXPECT_FALSE(fs::exists(engine.game() / "b"));
  // The rollback takes away what the plan placed, "a" and "b", but leaves the foreign file that
  // blocked "c" with its contents.
  EXPECT_EQ(read_file(engine.game() / "c"), "someone else's");
  const auto journal = records::read_journal_entries_text(engine.journal_json(plan.id));
  ASSERT_TRUE(journal);
  EXPECT_EQ((*journal)[0].state, "undone");
  EXPECT_EQ((*journal)[1].state, "undone");
  // Entry 3 was never started, so it has nothing to undo and stays pending.
  EXPECT_EQ((*journal)[3].state, "pending");
}

TEST(ApplyPlan, AnUnresolvedTransactionBlocksNewPlansAndApplies) {
  Engine engine;
  write_file(engine.downloads() / "a", "a");
  const auto plan = read_plan(plan_file_ops(engine.ctx(), {copy_op(engine.downloads() / "a", engine.game() / "a")}, "s"));
  // Approved on its own, because apply_transaction_locked refuses an unapproved plan with another
  // error and the blocking row would not be what is tested.
  ASSERT_TRUE(approve_file_plan(engine.ctx(), plan.id));
  {
    // The stuck row belongs to another transaction and has nothing to do with the plan's files;
    // its status alone is enough to block. The scope releases the database lock before the engine
    // is called.
    auto guard = engine.ctx().db.lock();
    ASSERT_TRUE(
        guard->execute("INSERT INTO file_transactions (id,kind,status,plan_json,journal_json,created_at) VALUES "
                       "('txn_stuck','files','recovery_failed','{}','{\"entry_count\":1}','2026-01-01T00:00:00.000Z')"));
  }
  auto applied = apply_transaction_locked(engine.ctx(), plan.id);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().text(), "存在待恢复的文件事务，暂时不能执行新变更");
  // Even a plan with no operations is refused, and with a text of its own, so the caller can tell
  // a blocked preview from a blocked apply.
  auto planned = plan_file_ops(engine.ctx(), {}, "empty");
  ASSERT_FALSE(planned);
  EXPECT_EQ(planned.error().text(), "存在待恢复的文件事务，请先恢复一致状态");
}

TEST(ApplyPlan, CrossVolumeOverwriteAndMoveKeepVerifiedCopiesAndParkTheOriginals) {
  // /dev/shm is a memory-backed file system on Linux. A rename cannot cross from one file system
  // to another, so overwriting and moving need a copy, with the original parked on its own volume.
  Engine engine("/dev/shm");
  write_file(engine.downloads() / "moved.txt", "travelling");
  write_file(engine.downloads() / "new.txt", "new");
  write_file(engine.game() / "a.txt", "old");
  const auto plan = read_plan(plan_file_ops(engine.ctx(),
                                            {copy_op(engine.downloads() / "new.txt", engine.game() / "a.txt"),
                                             move_op(engine.downloads() / "moved.txt", engine.game() / "moved.txt")},
                                            "s"));
  auto applied = apply_plan(engine.ctx(), plan.id);
  ASSERT_TRUE(applied) << applied.error().display();
  const auto journal = records::read_journal_entries_text(engine.journal_json(plan.id));
  ASSERT_TRUE(journal);
  // The overwritten file sits at its park on its own volume, a verified copy in the backups.
  EXPECT_EQ(read_file(*(*journal)[0].overwrite_park), "old");
  EXPECT_EQ(read_file((*journal)[0].backup), "old");
  EXPECT_TRUE(fs::is_empty(fs::path((*journal)[0].backup).parent_path()) == false);
  // Copies still being written have "partial_" in their names; none may be left beside the
  // finished backup once the apply has succeeded.
  for (const auto& entry : fs::directory_iterator(fs::path((*journal)[0].backup).parent_path())) {
    EXPECT_THAT(entry.path().filename().native(), ::testing::Not(HasSubstr("partial_")));
  }
  // The moved file was copied across and its source parked.
  EXPECT_EQ(read_file(engine.game() / "moved.txt"), "travelling");
  // The source of the move is not deleted but kept at its park, so its contents still exist until
  // after the commit.
  EXPECT_EQ(read_file(*(*journal)[1].source_park), "travelling");
  EXPECT_FALSE(fs::exists(engine.downloads() / "moved.txt"));
  EXPECT_EQ(read_file(engine.game() / "a.txt"), "new");

  // Undoes both entries of a committed plan: the overwritten text returns, the moved file is back
  // in downloads and its copy in the game folder is gone.
  ASSERT_TRUE(rollback_transaction(engine.ctx(), plan.id));
  EXPECT_EQ(read_file(engine.game() / "a.txt"), "old");
  EXPECT_EQ(read_file(engine.downloads() / "moved.txt"), "travelling");
  EXPECT_FALSE(fs::exists(engine.game() / "moved.txt"));
}

// A large copy is hashed on a helper thread while it is written; the digest it takes must be the
// one planning took inline, or the apply refuses the payload as changed.
struct CopySize {
  std::string name;
  std::size_t bytes;
  // GoogleTest finds this by argument-dependent lookup and prints the case's name in place of a
  // dump of the struct's bytes.
  friend void PrintTo(const CopySize& size, std::ostream* out) { *out << size.name; }
};

class ApplyCopySizes : public ::testing::TestWithParam<CopySize> {};

TEST_P(ApplyCopySizes, TheCopiedBytesMatchThePlannedDigestAndArePlaced) {
  Engine engine;
  std::string bytes(GetParam().bytes, '\0');
  // i * 131 repeats every 256 bytes, and i / 977 shifts that pattern by one every 977 bytes. Bytes
  // 0 and 256 are both 0, but byte 1024 is 1 because 1024 / 977 = 1. Blocks copied twice, left out
  // or swapped therefore change the contents instead of going unnoticed, as they would in a file
  // of equal bytes.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131 + i / 977) & 0xFF);
  write_file(engine.downloads() / "big.pak", bytes);
  const auto plan = read_plan(
      plan_file_ops(engine.ctx(), {copy_op(engine.downloads() / "big.pak", engine.game() / "big.pak")}, "copy"));
  auto applied = apply_plan(engine.ctx(), plan.id);
  ASSERT_TRUE(applied) << applied.error().display();
  EXPECT_EQ(engine.status(plan.id), "committed");
  // Compares the whole contents, so a lost or repeated tail is caught as well as a wrong digest.
  EXPECT_EQ(read_file(engine.game() / "big.pak"), bytes);
}

// The sizes lie around the 1 MiB limit: 1,048,575 bytes stays below it and 1,048,576 reaches it.
// The third, 5,242,880 + 12,345 = 5,255,225 bytes, needs many chunks and ends in one that is not
// full.
INSTANTIATE_TEST_SUITE_P(Cases, ApplyCopySizes,
                         ::testing::Values(CopySize{"JustBelowTheHelperThread", (1u << 20) - 1},
                                           CopySize{"ExactlyOneMebibyte", 1u << 20},
                                           CopySize{"ManyRingsAndAnOddTail", (5u << 20) + 12'345}),
                         [](const auto& info) { return info.param.name; });

// A fixture whose steps after an apply tell, in `ran`, the order they ran in.
class AfterApplySteps : public ::testing::Test {
 protected:
  void add_command_step(std::string name, Status outcome = {}) {
    // The step notes its name before it returns its outcome, so a failing step shows up in ran_
    // too. It holds the fixture's this pointer, while name and outcome are its own copies; without
    // an outcome given it succeeds.
    engine_.ctx().hooks->add_after_command(name, [this, name, outcome](const TransactionContext&) -> Status {
      ran_.push_back(name);
      return outcome;
    });
  }
  // A step handed the applied plan; it tells the plan's id when it gets one.
  void add_plan_step(std::string name, Status outcome = {}) {
    engine_.ctx().hooks->add_after_apply(name,
                                         [this, name, outcome](const TransactionContext&, const records::FilePlan* applied)
                                             -> Result<std::vector<std::string>> {
                                           // The plan pointer is null when the step runs after a
                                           // rollback, so it must be checked before the id is
                                           // read. An apply gives "drafts <id>", a rollback just
                                           // "drafts".
                                           ran_.push_back(applied ? name + " " + applied->id : name);
                                           if (!outcome) return fail(outcome.error());
                                           // On success this form returns a list of strings where
                                           // a command step returns a bare Status; the value here
                                           // is a filler that the tests do not look at.
                                           return std::vector<std::string>{"slug"};
                                         });
  }
  // Plans a single copy and leaves it unapplied, so a test can register its steps before or after
  // planning, as long as it does so before the apply.
  records::FilePlan copy_plan() {
    write_file(engine_.downloads() / "mod.pak", "payload");
    return read_plan(
        plan_file_ops(engine_.ctx(), {copy_op(engine_.downloads() / "mod.pak", engine_.game() / "mod.pak")}, "安装 mod"));
  }

  Engine engine_;
  std::vector<std::string> ran_;
};

// The steps that follow an apply or a rollback run in the order they were added, whichever their
// form: a step of the command alone, one handed the plan (as the agent's drafts are), then another
// of the command alone.
TEST_F(AfterApplySteps, RunInTheOrderTheyWereAddedWhicheverTheirForm) {
  add_command_step("statuses");
  add_plan_step("drafts");
  add_command_step("skills");
  // The names are listed in the order the steps run.
  EXPECT_EQ(engine_.ctx().hooks->after_apply_step_names(), (std::vector<std::string>{"statuses", "drafts", "skills"}));
  const auto plan = copy_plan();

  auto applied = apply_plan(engine_.ctx(), plan.id);
  ASSERT_TRUE(applied) << applied.error().display();
  EXPECT_EQ(ran_, (std::vector<std::string>{"statuses", "drafts " + plan.id, "skills"}));
  // Emptied so that the next comparison holds the rollback's steps alone.
  ran_.clear();
  ASSERT_TRUE(rollback_transaction(engine_.ctx(), plan.id));
  // The same steps run in the same order after a rollback, but "drafts" has no id because no
  // applied plan is handed over.
  EXPECT_EQ(ran_, (std::vector<std::string>{"statuses", "drafts", "skills"}));
}

// The first step that fails ends the run with its error; the steps after it do not run.
TEST_F(AfterApplySteps, TheFirstFailureEndsTheRun) {
  // The failing step is registered first, so "skills" would appear in ran_ if the run went on
  // after an error.
  add_plan_step("drafts", fail(AppError::conflict("draft still in use")));
  add_command_step("skills");
  const auto plan = copy_plan();
  auto applied = apply_plan(engine_.ctx(), plan.id);
  // An error from apply_plan does not prove that the files are unchanged: these steps run after
  // the commit, and their error is returned as it is. A caller that needs to know has to look at
  // the stored status.
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error(), AppError::conflict("draft still in use"));
  EXPECT_EQ(ran_, (std::vector<std::string>{"drafts " + plan.id}));
  EXPECT_EQ(engine_.status(plan.id), "committed");  // the apply itself stands
}

}  // namespace
}  // namespace vlm::transaction::testing
