// The games' mod counts and the install statuses as the pages read them: a read command takes no
// write lock and writes nothing, and what it shows follows every install, uninstall, replacement
// and rollback at once, also after a crash in the middle of an apply and the start after it.
#include <gtest/gtest.h>

#include "core/util/program_stop.hpp"
#include "files/transaction/commands.hpp"
#include "files/transaction/journal_store.hpp"
#include "mod_install_fixture.hpp"
#include "storage/db/connection.hpp"

namespace vlm::app::testing {
namespace {

struct Counts {
  std::int64_t installed = -1;
  std::int64_t enabled = -1;
  bool operator==(const Counts&) const = default;
};

void PrintTo(const Counts& counts, std::ostream* out) {
  *out << "{installed " << counts.installed << ", enabled " << counts.enabled << "}";
}

class InstallCounts : public ModInstallCommands {
 protected:
  // The counts as get_game shows them, checked against list_games' row of the same game and
  // against the statuses list_installs shows.
  Counts shown() {
    const json game = ok("get_game", json{{"id", kGame}});
    const Counts counts{game["installedModCount"].get<std::int64_t>(), game["enabledModCount"].get<std::int64_t>()};
    for (const auto& listed : ok("list_games", json::object())) {
      if (listed["id"] != kGame) continue;
      EXPECT_EQ(listed["installedModCount"], counts.installed);
      EXPECT_EQ(listed["enabledModCount"], counts.enabled);
    }
    Counts from_statuses{0, 0};
    for (const auto& install : ok("list_installs", json{{"gameId", kGame}})) {
      const std::string status = install["status"];
      if (status == "enabled" || status == "partially_restored") ++from_statuses.installed;
      if (status == "enabled") ++from_statuses.enabled;
    }
    EXPECT_EQ(counts, from_statuses);
    return counts;
  }

  std::string uninstall(const std::string& install_id) {
    const std::string plan = ok("plan_uninstall", json{{"installId", install_id}})["id"];
    apply(plan);
    return plan;
  }

  // The program's end from the journal step observer at the step `at` of the next apply: the
  // apply stops there as a kill there would leave it.
  static void stop_at_step(std::string_view) {
    if (++steps_seen == stop_at) util::request_program_stop();
  }
  Status apply_stopped_at(const std::string& plan_id, long step) {
    steps_seen = 0;
    stop_at = step;
    transaction::set_journal_step_observer(stop_at_step);
    auto applied = transaction::apply_plan(transaction_context(*state_), plan_id);
    transaction::set_journal_step_observer(nullptr);
    util::reset_program_stop();
    if (!applied) return fail(std::move(applied.error()));
    return {};
  }

  // The program ends and starts again on the same folders; start-up recovers what was left.
  void restart() {
    runtime_->shutdown();
    app_.reset();
    start();
    state_ = app_->try_state<AppState>();
    ASSERT_NE(state_, nullptr);
  }

  static inline long steps_seen = 0;
  static inline long stop_at = 0;
};

TEST_F(InstallCounts, AReadCommandTakesNoWriteLockAndChangesNothing) {
  install({{"Data/one.esp", "one"}}, "one.zip", "One");
  uninstall(install({{"Data/two.esp", "two"}}, "two.zip", "Two"));
  const fs::path db_file = state_->roots.data_root / db::kManagerDbFileName;
  auto other = db::Connection::open(db_file);
  ASSERT_TRUE(other) << other.error().display();
  const auto changes = [&] { return state_->db.lock()->query_scalar<std::int64_t>("SELECT total_changes()").value(); };
  const auto data_version = [&] { return other->query_scalar<std::int64_t>("PRAGMA data_version").value(); };
  const std::int64_t version_before = data_version();
  const std::int64_t changes_before = changes();

  // Another connection holds the write lock the whole time: a read that wanted it would wait for
  // it and then fail as busy.
  ASSERT_TRUE(other->execute("BEGIN IMMEDIATE"));
  const std::vector<std::pair<std::string, json>> reads = {
      {"list_games", json::object()},
      {"get_game", json{{"id", kGame}}},
      {"list_installs", json{{"gameId", kGame}}},
      {"list_mod_library", json{{"gameId", kGame}}},
      {"list_mod_tags", json{{"gameId", kGame}}},
      {"list_user_roots", json{{"gameId", kGame}}},
      {"list_user_root_choices", json{{"gameId", kGame}}},
      {"list_plugins", json::object()},
      {"list_plugin_drafts", json::object()},
      {"list_downloads", json::object()},
      {"list_snapshots", json{{"gameId", kGame}}},
      {"list_trash", json{{"includeRestored", true}}},
      {"list_conversations", json{{"archived", false}}},
  };
  for (const auto& [command, args] : reads) {
    SCOPED_TRACE(command);
    for (int call = 0; call < 3; ++call) {
      const Answer answer = dispatch_and_wait(*app_, command, args);
      EXPECT_TRUE(answer.ok) << answer.json;
    }
  }
  ASSERT_TRUE(other->execute("COMMIT"));
  EXPECT_EQ(changes(), changes_before);
  EXPECT_EQ(data_version(), version_before);
  EXPECT_EQ(shown(), (Counts{1, 1}));
}

TEST_F(InstallCounts, FollowEveryInstallUninstallReplacementAndRollback) {
  EXPECT_EQ(shown(), (Counts{0, 0}));
  const std::string clean = install({{"Data/clean.esp", "clean"}}, "clean.zip", "Clean");
  EXPECT_EQ(shown(), (Counts{1, 1}));
  const json patch = plan_install(request(pack({{"Data/base.esp", "patched plugin"}}, "patch.zip"), "Patch"));
  apply(patch["plan"]["id"].get<std::string>());
  EXPECT_EQ(shown(), (Counts{2, 2}));

  const fs::path v1 = pack({{"Data/rock.esp", "version one"}}, "rock-1.zip");
  record_download(v1, "artifact-1", "v1");
  const json first = plan_install(request(v1, "Rock Pack"));
  apply(first["plan"]["id"].get<std::string>());
  EXPECT_EQ(shown(), (Counts{3, 3}));
  const fs::path v2 = pack({{"Data/rock.esp", "version two"}}, "rock-2.zip");
  record_download(v2, "artifact-2", "v2");
  json replacement = request(v2, "Rock Pack");
  replacement["replaceInstallId"] = first["installId"];
  const std::string replacing = plan_install(replacement)["plan"]["id"];
  apply(replacing);
  EXPECT_EQ(install_status(first["installId"]), "superseded");
  EXPECT_EQ(shown(), (Counts{3, 3}));
  ok("rollback_transaction", json{{"transactionId", replacing}});
  EXPECT_EQ(install_status(first["installId"]), "enabled");
  EXPECT_EQ(shown(), (Counts{3, 3}));

  uninstall(clean);
  EXPECT_EQ(install_status(clean), "uninstalled");
  EXPECT_EQ(shown(), (Counts{2, 2}));

  // A file of an uninstalled mod brought back from the trash.
  const std::string pair = install({{"Data/left.esp", "left"}, {"Data/right.esp", "right"}}, "pair.zip", "Pair");
  EXPECT_EQ(shown(), (Counts{3, 3}));
  uninstall(pair);
  EXPECT_EQ(shown(), (Counts{2, 2}));
  const auto restore = [&](const fs::path& original) {
    for (const auto& item : ok("list_trash", json{{"includeRestored", false}})) {
      if (item["original_path"] == original.native()) {
        apply(ok("restore_trash", json{{"ids", {item["id"]}}, {"overwrite", false}})["id"].get<std::string>());
        return;
      }
    }
    ADD_FAILURE() << original << " is not in the trash";
  };
  restore(game_ / "left.esp");
  EXPECT_EQ(install_status(pair), "partially_restored");
  EXPECT_EQ(shown(), (Counts{3, 2}));

  ok("rollback_transaction", json{{"transactionId", patch["plan"]["id"]}});
  EXPECT_EQ(install_status(patch["installId"]), "rolled_back");
  EXPECT_EQ(read_file(game_ / "base.esp"), "the game's own plugin");
  EXPECT_EQ(shown(), (Counts{2, 1}));

  // What the page reads is what the start after a stop derives from the transactions.
  restart();
  EXPECT_EQ(shown(), (Counts{2, 1}));
}

// A crash in the middle of an install's or an uninstall's apply, at each of several journal
// steps: the counts never show the unfinished change, and the start after it, which rolls the
// change back, shows the same.
struct CrashCase {
  std::string name;
  bool uninstall;
  long step;
};

class InstallCountsAtACrash : public InstallCounts, public ::testing::WithParamInterface<CrashCase> {};

TEST_P(InstallCountsAtACrash, NeverShowTheUnfinishedChange) {
  const std::string kept = install({{"Data/kept.esp", "kept"}}, "kept.zip", "Kept");
  std::string plan;
  std::string changed;
  if (GetParam().uninstall) {
    changed = install({{"Data/gone.esp", "gone"}, {"Data/gone-too.esp", "gone too"}}, "gone.zip", "Gone");
    plan = ok("plan_uninstall", json{{"installId", changed}})["id"];
  } else {
    const json planned = plan_install(
        request(pack({{"Data/new.esp", "new"}, {"Data/new-too.esp", "new too"}}, "new.zip"), "New"));
    plan = planned["plan"]["id"];
    changed = planned["installId"];
  }
  const Counts before = shown();
  const auto stopped = apply_stopped_at(plan, GetParam().step);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind(), ErrorKind::Cancelled);
  EXPECT_EQ(scalar("SELECT status FROM file_transactions WHERE id=?1", plan), "applying");
  EXPECT_EQ(shown(), before);

  restart();
  EXPECT_EQ(scalar("SELECT status FROM file_transactions WHERE id=?1", plan), "rolled_back");
  EXPECT_EQ(install_status(kept), "enabled");
  EXPECT_EQ(install_status(changed), GetParam().uninstall ? "enabled" : "rolled_back");
  EXPECT_EQ(shown(), before);
}

INSTANTIATE_TEST_SUITE_P(Steps, InstallCountsAtACrash,
                         ::testing::Values(CrashCase{"InstallAfterItsFirstJournalStep", false, 1},
                                           CrashCase{"InstallAfterItsFourthJournalStep", false, 4},
                                           CrashCase{"UninstallAfterItsFirstJournalStep", true, 1},
                                           CrashCase{"UninstallAfterItsFourthJournalStep", true, 4}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace vlm::app::testing
