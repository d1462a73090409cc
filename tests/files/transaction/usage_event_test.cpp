/*
 * Checks which single usage event, if any, is derived from the rows that one committed transaction
 * left in manager.db. The fixture opens a fresh database in a temporary folder and stores the
 * transaction row; record() then adds one row for each fact of a case, and the query reads the
 * same database. An event is named when one sort of fact stands alone, and a deployment must also
 * be among the reconciled slugs. Mixed facts, unmatched slugs and failing queries all give no
 * event.
 */
#include "files/transaction/usage_event.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "fakes/temp_dir.hpp"
#include "storage/db/manager_db.hpp"
#include "storage/schema/open.hpp"

namespace vlm::transaction {
namespace {

constexpr std::string_view kTxn = "txn_00000000-0000-4000-8000-000000000001";

struct Facts {
  bool archive_import = false;
  bool trash_restore = false;
  std::optional<std::string> deployed_slug;
};

struct UsageCase {
  std::string name;
  Facts facts;
  std::vector<std::string> reconciled_slugs;
  std::optional<std::string> event;
};
// GoogleTest prints the parameter of a failing case through this overload, so the report shows the
// case's name instead of raw bytes.
void PrintTo(const UsageCase& c, std::ostream* os) { *os << c.name; }

class UsageEventDb : public ::testing::Test {
 protected:
  // A failed assertion here keeps the test body from running, so the bodies may dereference `db_`
  // without a check.
  void SetUp() override {
    auto opened = schema::open_manager_db(dir_.path() / db::kManagerDbFileName);
    ASSERT_TRUE(opened) << opened.error().display();
    db_.emplace(std::move(*opened));
    auto guard = db_->lock();
    ASSERT_TRUE(guard->execute(
        "INSERT INTO file_transactions (id,kind,status,plan_json,created_at) VALUES (?1,'generic','committed','{}','t')",
        {kTxn}));
  }
  void record(const Facts& facts) {
    // The guard is held until record() returns, so it is free again when the query takes the
    // database. The inserts name no columns, so their values must match each table's column count
    // and order.
    auto guard = db_->lock();
    if (facts.archive_import) {
      ASSERT_TRUE(guard->execute("INSERT INTO desktop_archive_imports VALUES (?1,'artifact','a.zip',3,'00')", {kTxn}));
    }
    if (facts.trash_restore) {
      ASSERT_TRUE(guard->execute("INSERT INTO trash_restore_links VALUES ('item',?1)", {kTxn}));
    }
    if (facts.deployed_slug) {
      ASSERT_TRUE(
          guard->execute("INSERT INTO plugin_deployments VALUES (?1,?2,'{}','/p','t')", {kTxn, *facts.deployed_slug}));
    }
  }

  // Members are destroyed in reverse order, so the database closes before its folder is removed.
  // Keep `dir_` declared first.
  vlm::testing::TempDir dir_;
  std::optional<db::ManagerDb> db_;
};

class ApplyPlanUsageEvent : public UsageEventDb, public ::testing::WithParamInterface<UsageCase> {};

TEST_P(ApplyPlanUsageEvent, NamesOnlyWhatTheTransactionAloneRecorded) {
  record(GetParam().facts);
  EXPECT_EQ(apply_plan_usage_event(*db_, kTxn, GetParam().reconciled_slugs), GetParam().event);
}

// With "demo" deployed, the reconciled list {"other", "demo"} gives "plugin_installed", while
// {"Demo"} gives nothing because case counts. An empty brace in the third place of the facts means
// no deployment row.
INSTANTIATE_TEST_SUITE_P(
    Facts, ApplyPlanUsageEvent,
    ::testing::Values(UsageCase{"ArchiveImport", {true, false, {}}, {}, "mod_archive_import_committed"},
                      UsageCase{"ImportBesideTrashRestore", {true, true, {}}, {}, std::nullopt},
                      UsageCase{"ImportBesideDeployment", {true, false, "demo"}, {"demo"}, std::nullopt},
                      UsageCase{"TrashRestore", {false, true, {}}, {}, "trash_restored"},
                      UsageCase{"TrashRestoreBesideDeployment", {false, true, "demo"}, {"demo"}, std::nullopt},
                      UsageCase{"ReconciledDeployment", {false, false, "demo"}, {"other", "demo"}, "plugin_installed"},
                      UsageCase{"DeploymentTheReconciliationDidNotReport", {false, false, "demo"}, {"other"}, std::nullopt},
                      UsageCase{"SlugComparedByteForByte", {false, false, "demo"}, {"Demo"}, std::nullopt},
                      UsageCase{"NothingRecorded", {false, false, {}}, {"demo"}, std::nullopt}),
    [](const auto& info) { return info.param.name; });

TEST_F(UsageEventDb, AFailingQueryIsNoEventRatherThanAnError) {
  // An import alone would give "mod_archive_import_committed", as the first case above shows. The
  // dropped table is thus the sole reason for the empty answer.
  record(Facts{true, false, {}});
  {
    auto guard = db_->lock();
    ASSERT_TRUE(guard->execute("DROP TABLE trash_restore_links"));
  }
  EXPECT_EQ(apply_plan_usage_event(*db_, kTxn, {}), std::nullopt);
}

}  // namespace
}  // namespace vlm::transaction
