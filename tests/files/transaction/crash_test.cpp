// Crash safety on real folders: a helper process applies a plan of copies, moves, overwrites,
// new folders and a written text, and is killed with SIGKILL at every journal step in turn
// (status changes, entry writes, and right after each rename before anything records it).
// After each kill, start-up recovery must leave the game folder exactly as it was before or
// after the plan, lose no file, and end the transaction in a final state. A variant kills the
// recovery itself at every one of its steps and runs it again. The program's end, raised at every
// step of an apply or a rollback in this process, must leave what a kill there leaves, for the
// same recovery: nothing undone and no status recorded after it.

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/util/program_stop.hpp"
#include "fakes/counting_helper.hpp"
#include "engine_fixture.hpp"
#include "every_kind_plan.hpp"
#include "files/transaction/commands.hpp"
#include "files/transaction/journal_store.hpp"
#include "files/transaction/plan.hpp"
#include "files/transaction/undo.hpp"

namespace vlm::transaction::testing {
namespace {

using vlm::testing::read_file;
using vlm::testing::write_file;

using Digest = std::map<std::string, std::string>;

vlm::testing::CountingRun run_helper(const fs::path& data_root, std::string_view mode, std::string_view plan_id,
                                     long kill_at) {
  return vlm::testing::run_counting_helper(
      VLM_CRASH_HELPER, {data_root.native(), std::string(mode), std::string(plan_id), std::to_string(kill_at)});
}

// The plan every run applies, on a fresh pair of folders.
std::string prepare_plan(const Engine& engine) {
  auto plan = plan_every_entry_kind(engine, "crash test");
  if (!plan) throw std::runtime_error(plan.error().display());
  return plan->id;
}

Digest digest_after_plan() {
  Engine engine;
  const auto id = prepare_plan(engine);
  auto applied = apply_plan(engine.ctx(), id);
  if (!applied) throw std::runtime_error(applied.error().display());
  return tree_digest(engine.game());
}

// One prepared plan, kept as a template: every run starts from a fresh copy of the data root and
// the game folder at their own paths (the plan names them), so no run pays for a new manager.db.
class Scenario {
 public:
  Scenario() : plan_id_(prepare_plan(engine_)) {
    auto guard = engine_.ctx().db.lock();
    if (!guard->execute_batch("PRAGMA wal_checkpoint(TRUNCATE)")) throw std::runtime_error("checkpoint");
    copy_tree(engine_.data_root(), saved_data());
    copy_tree(engine_.game(), saved_game());
    before_ = tree_digest(engine_.game());
  }

  // Puts the data root and the game folder back as they were before the plan and opens a fresh
  // context on them.
  TransactionContext reset() {
    fs::remove_all(engine_.data_root());
    fs::remove_all(engine_.game());
    copy_tree(saved_data(), engine_.data_root());
    copy_tree(saved_game(), engine_.game());
    auto roots = open_roots(engine_.data_root());
    return wrap_db_state(open_db(roots), roots);
  }

  const std::string& plan_id() const { return plan_id_; }
  const Digest& before() const { return before_; }
  const Engine& engine() const { return engine_; }

 private:
  static void copy_tree(const fs::path& from, const fs::path& to) {
    fs::create_directories(to);
    for (const auto& entry : fs::directory_iterator(from)) {
      const auto name = entry.path().filename().native();
      if (name.ends_with("-wal") || name.ends_with("-shm")) continue;
      fs::copy(entry.path(), to / entry.path().filename(), fs::copy_options::recursive);
    }
  }
  fs::path saved_data() const { return engine_.temp() / "saved-data"; }
  fs::path saved_game() const { return engine_.temp() / "saved-game"; }

  Engine engine_;
  std::string plan_id_;
  Digest before_;
};

std::string status_of(const TransactionContext& ctx, std::string_view id) {
  auto guard = ctx.db.lock();
  return *guard->query_scalar<std::string>("SELECT status FROM file_transactions WHERE id=?1", {id});
}

// The state after a crash and a recovery: before or after the plan, matching the final status,
// and every file the plan replaced or moved still somewhere.
void expect_settled(const Scenario& scenario, const TransactionContext& ctx, const Digest& after, long step) {
  const auto& engine = scenario.engine();
  const auto status = status_of(ctx, scenario.plan_id());
  const auto now = tree_digest(engine.game());
  if (status == "rolled_back") {
    EXPECT_EQ(now, scenario.before()) << "rolled back after a kill at step " << step;
    EXPECT_EQ(read_file(engine.downloads() / "travel.txt"), "moved from downloads") << step;
  } else {
    ASSERT_EQ(status, "committed") << "kill at step " << step;
    EXPECT_EQ(now, after) << "committed after a kill at step " << step;
    EXPECT_EQ(read_file(engine.data_root() / "backups" / scenario.plan_id() / "1.original"), "original settings") << step;
  }
}

TEST(CrashSafety, AKillAtEveryJournalStepRecoversToBeforeOrAfterThePlan) {
  const Digest after = digest_after_plan();
  Scenario scenario;
  long total = 0;
  for (long step = 1;; ++step) {
    const auto ctx = scenario.reset();
    const auto run = run_helper(scenario.engine().data_root(), "apply", scenario.plan_id(), step);
    if (!run.killed) {
      // Every step has been a kill point; this run went through to the end.
      ASSERT_EQ(run.exit_code, 0);
      EXPECT_EQ(status_of(ctx, scenario.plan_id()), "committed");
      EXPECT_EQ(tree_digest(scenario.engine().game()), after);
      total = step - 1;
      break;
    }
    auto recovered = recover_pending_transactions(ctx);
    ASSERT_TRUE(recovered) << "recovery after a kill at step " << step << ": " << recovered.error().display();
    expect_settled(scenario, ctx, after, step);
  }
  // Seven entries, each with a state written before and after its file work and a journalled
  // write before every rename: far more than one step per entry.
  EXPECT_GT(total, 30);
}

TEST(CrashSafety, ARecoveryKilledHalfwayFinishesWhenRunAgain) {
  const Digest after = digest_after_plan();
  Scenario scenario;
  // Kill the apply late, so that the recovery has many renames to undo.
  scenario.reset();
  const long apply_steps = run_helper(scenario.engine().data_root(), "apply", scenario.plan_id(), 0).count;
  ASSERT_GT(apply_steps, 10);
  const long apply_kill = apply_steps - 2;
  for (long step = 1;; ++step) {
    const auto ctx = scenario.reset();
    ASSERT_TRUE(run_helper(scenario.engine().data_root(), "apply", scenario.plan_id(), apply_kill).killed);
    const auto recovery = run_helper(scenario.engine().data_root(), "recover", "-", step);
    auto again = recover_pending_transactions(ctx);
    ASSERT_TRUE(again) << "second recovery after a kill at recovery step " << step << ": " << again.error().display();
    EXPECT_EQ(status_of(ctx, scenario.plan_id()), "rolled_back") << step;
    expect_settled(scenario, ctx, after, step);
    if (!recovery.killed) {
      ASSERT_EQ(recovery.exit_code, 0);
      break;
    }
  }
}

// The program's end raised from the journal step observer at step `at` of this process's next
// run, and the steps seen after it.
struct StopAtStep {
  long at = 0;
  long seen = 0;
  std::vector<std::string> after;
};
StopAtStep* active_stop = nullptr;

void raise_stop_at_step(std::string_view step) {
  if (++active_stop->seen == active_stop->at) {
    util::request_program_stop();
  } else if (active_stop->seen > active_stop->at) {
    active_stop->after.emplace_back(step);
  }
}

class ProgramStopSafety : public ::testing::Test {
 protected:
  void SetUp() override { util::reset_program_stop(); }
  void TearDown() override {
    set_journal_step_observer(nullptr);
    active_stop = nullptr;
    util::reset_program_stop();
  }

  // Runs `job` with the program's end raised at its step `at`. What the test reads afterwards
  // (with a stop raised, file reads end at once) is read as the next start would find it.
  template <typename Job>
  auto run_stopped_at(long at, Job job) {
    stop_ = StopAtStep{at, 0, {}};
    active_stop = &stop_;
    set_journal_step_observer(raise_stop_at_step);
    auto result = job();
    set_journal_step_observer(nullptr);
    util::reset_program_stop();
    return result;
  }
  bool stop_was_raised() const { return stop_.seen >= stop_.at; }

  // A stopped job returned at once: Cancelled, and none of the `unwanted` steps after the stop (the
  // renames of an entry under way may still be made).
  template <typename R>
  void expect_stopped_at_once(const R& result, long step, const std::vector<std::string_view>& unwanted) {
    ASSERT_FALSE(result) << "step " << step;
    EXPECT_EQ(result.error().kind(), ErrorKind::Cancelled) << step;
    for (const auto& later : stop_.after) {
      for (const auto name : unwanted) EXPECT_NE(later, name) << "after a stop at step " << step;
    }
  }

  // What the next start does: its recovery.
  static void recover_at_next_start(const TransactionContext& ctx, long step) {
    auto recovered = recover_pending_transactions(ctx);
    ASSERT_TRUE(recovered) << "recovery after a stop at step " << step << ": " << recovered.error().display();
  }

  // A job run with the program's end raised at each of its journal steps in turn.
  struct StoppedJob {
    std::function<void(const TransactionContext&)> prepare = [](const TransactionContext&) {};
    std::function<Status(const TransactionContext&)> run;
    // A run the stop came too late for: its status and the game folder it leaves.
    std::string ended_as;
    Digest ended_with;
    // A run the stop ended: its status, and the steps that must not follow the stop.
    std::string stopped_as;
    std::vector<std::string_view> unwanted;
  };

  // Runs the job on a fresh copy of the scenario for each step until a run never reaches its step.
  // A stopped run is checked, then recovered as the next start does, which must settle it: rolled
  // back, the game folder as before the plan, no file lost. The number of runs stopped.
  long stop_at_every_step(Scenario& scenario, const Digest& after, const StoppedJob& job) {
    const auto& id = scenario.plan_id();
    long stopped = 0;
    for (long step = 1;; ++step) {
      const auto ctx = scenario.reset();
      job.prepare(ctx);
      if (::testing::Test::HasFatalFailure()) return stopped;
      auto ran = run_stopped_at(step, [&] { return job.run(ctx); });
      if (!stop_was_raised()) {
        // Every step has been a stop point; this run went through to the end.
        EXPECT_TRUE(ran) << ran.error().display();
        return stopped;
      }
      if (ran) {
        EXPECT_EQ(status_of(ctx, id), job.ended_as) << step;
        EXPECT_EQ(tree_digest(scenario.engine().game()), job.ended_with) << step;
        continue;
      }
      ++stopped;
      expect_stopped_at_once(ran, step, job.unwanted);
      EXPECT_EQ(status_of(ctx, id), job.stopped_as) << step;
      EXPECT_EQ(error_of(ctx, id), std::nullopt) << step;
      recover_at_next_start(ctx, step);
      if (::testing::Test::HasFatalFailure()) return stopped;
      EXPECT_EQ(status_of(ctx, id), "rolled_back") << step;
      expect_settled(scenario, ctx, after, step);
    }
  }

  static std::optional<std::string> error_of(const TransactionContext& ctx, std::string_view id) {
    auto guard = ctx.db.lock();
    return guard->query_scalar<std::optional<std::string>>("SELECT error FROM file_transactions WHERE id=?1", {id}).value();
  }

  StopAtStep stop_;
};

TEST_F(ProgramStopSafety, AnApplyStoppedAtEveryJournalStepIsLeftApplyingForTheNextStart) {
  const Digest after = digest_after_plan();
  Scenario scenario;
  const long stopped = stop_at_every_step(scenario, after,
                                          {.run = [&](const TransactionContext& ctx) -> Status {
                                             auto applied = apply_plan(ctx, scenario.plan_id());
                                             if (!applied) return fail(std::move(applied.error()));
                                             return {};
                                           },
                                           .ended_as = "committed",
                                           .ended_with = after,
                                           .stopped_as = "applying",
                                           // Neither an undo nor a status of its own.
                                           .unwanted = {"status", "undo-rename"}});
  // As many stop points as the kills of the crash test have, nearly all before the commit.
  EXPECT_GT(stopped, 30);
}

TEST_F(ProgramStopSafety, ARollbackStoppedAtEveryJournalStepIsLeftRollingBackForTheNextStart) {
  const Digest after = digest_after_plan();
  Scenario scenario;
  const long stopped = stop_at_every_step(
      scenario, after,
      {.prepare = [&](const TransactionContext& ctx) { ASSERT_TRUE(apply_plan(ctx, scenario.plan_id())); },
       .run = [&](const TransactionContext& ctx) { return rollback_transaction(ctx, scenario.plan_id()); },
       .ended_as = "rolled_back",
       .ended_with = scenario.before(),
       .stopped_as = "rolling_back",
       // The entry under way finishes its renames back; no
       // status follows, "recovery_failed" least of all.
       .unwanted = {"status"}});
  EXPECT_GT(stopped, 5);
}

// A large copy stops at its next chunk: the entry's payload is left as far as it got, in the
// transaction's retained folder, as a kill in the middle of the copy leaves it.
TEST_F(ProgramStopSafety, ALargeCopyStopsBeforeItsNextChunk) {
  constexpr std::size_t kLargeBytes = 8 << 20;
  Engine engine;
  const std::string content(kLargeBytes, 'm');
  write_file(engine.downloads() / "big.pak", content);
  auto plan = create_generic_file_plan(engine.desktop(),
                                       {copy_op(engine.downloads() / "big.pak", engine.game() / "big.pak")}, "large copy");
  ASSERT_TRUE(plan) << plan.error().display();
  // Step 1 records "applying", step 2 the entry's intent; its copy comes next.
  auto applied = run_stopped_at(2, [&] { return apply_plan(engine.ctx(), plan->id); });
  expect_stopped_at_once(applied, 2, {"status", "undo-rename"});
  EXPECT_EQ(engine.status(plan->id), "applying");
  const fs::path payload = engine.game() / ".vlm-retained" / plan->id / "0-payload";
  ASSERT_TRUE(fs::exists(payload));
  EXPECT_LT(fs::file_size(payload), kLargeBytes);
  EXPECT_FALSE(fs::exists(engine.game() / "big.pak"));

  recover_at_next_start(engine.ctx(), 2);
  EXPECT_EQ(engine.status(plan->id), "rolled_back");
  EXPECT_FALSE(fs::exists(engine.game() / "big.pak"));
  EXPECT_EQ(read_file(engine.downloads() / "big.pak"), content);
}

// Raised before them, planning and the apply stop at their first step: nothing planned, or the
// approved plan untouched and never started.
TEST_F(ProgramStopSafety, PlanningAndAnApplyAskedForAfterTheStopEndAtTheirFirstStep) {
  Engine engine;
  util::request_program_stop();
  auto refused = plan_every_entry_kind(engine, "after the stop");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::Cancelled);
  EXPECT_EQ(engine.ctx().db.lock()->query_scalar<std::int64_t>("SELECT count(*) FROM file_transactions").value(), 0);

  util::reset_program_stop();
  auto plan = plan_every_entry_kind(engine, "before the stop");
  ASSERT_TRUE(plan) << plan.error().display();
  const Digest before = tree_digest(engine.game());
  util::request_program_stop();
  auto applied = apply_plan(engine.ctx(), plan->id);
  util::reset_program_stop();
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().kind(), ErrorKind::Cancelled);
  EXPECT_EQ(engine.status(plan->id), "approved");
  EXPECT_EQ(tree_digest(engine.game()), before);
}

}  // namespace
}  // namespace vlm::transaction::testing
