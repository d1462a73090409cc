// Crash safety on real folders: a helper process applies a plan of copies, moves, overwrites,
// new folders and a written text, and is killed with SIGKILL at every journal step in turn
// (status changes, entry writes, and right after each rename before anything records it).
// After each kill, start-up recovery must leave the game folder exactly as it was before or
// after the plan, lose no file, and end the transaction in a final state. A variant kills the
// recovery itself at every one of its steps and runs it again.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "engine_fixture.hpp"
#include "every_kind_plan.hpp"
#include "files/transaction/commands.hpp"
#include "files/transaction/plan.hpp"
#include "files/transaction/undo.hpp"

extern char** environ;

namespace vlm::transaction::testing {
namespace {

using vlm::testing::read_file;

using Digest = std::map<std::string, std::string>;

struct HelperRun {
  bool killed = false;
  int exit_code = 0;
  long steps = 0;
};

HelperRun run_helper(const fs::path& data_root, std::string_view mode, std::string_view plan_id, long kill_at) {
  int out[2];
  if (::pipe(out) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  const std::string kill_text = std::to_string(kill_at);
  std::array<std::string, 5> args{VLM_CRASH_HELPER, data_root.native(), std::string(mode), std::string(plan_id), kill_text};
  std::array<char*, 6> argv{args[0].data(), args[1].data(), args[2].data(), args[3].data(), args[4].data(), nullptr};
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, VLM_CRASH_HELPER, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (spawned != 0) throw std::runtime_error("spawn");
  std::string printed;
  char buffer[64];
  ssize_t got = 0;
  while ((got = ::read(out[0], buffer, sizeof buffer)) > 0) printed.append(buffer, static_cast<std::size_t>(got));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  HelperRun run;
  run.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.steps = printed.empty() ? 0 : std::stol(printed);
  return run;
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
  const long apply_steps = run_helper(scenario.engine().data_root(), "apply", scenario.plan_id(), 0).steps;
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

}  // namespace
}  // namespace vlm::transaction::testing
