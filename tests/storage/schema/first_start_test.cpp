// A first start's schema set-up: a handful of commits (each a sync of the log under WAL with
// synchronous FULL), none at a later start with nothing to migrate, and a start killed before any
// one of its statements leaves a database that the next start completes to the same schema.
#include <sqlite3.h>

#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "core/platform/io_events.hpp"
#include "fakes/counting_helper.hpp"
#include "storage/db/manager_db.hpp"
#include "storage/schema/open.hpp"
#include "storage/schema/schema_support.hpp"

namespace vlm::schema {
namespace {

using vlm::testing::ScopedEnv;
using vlm::testing::TempDir;

// The commits that reach a database's log while it lives. The database layer notes each one
// twice, from the log's hook and once its statement has returned: the count is half the notes.
class CommitWatch {
 public:
  CommitWatch() { platform::set_io_change_watcher(note, this); }
  ~CommitWatch() { platform::set_io_change_watcher(nullptr, nullptr); }
  CommitWatch(const CommitWatch&) = delete;
  CommitWatch& operator=(const CommitWatch&) = delete;
  long take() { return std::exchange(notes_, 0) / 2; }

 private:
  static void note(void* self, platform::IoChange change, std::string_view, std::string_view) {
    if (change == platform::IoChange::DbCommit) ++static_cast<CommitWatch*>(self)->notes_;
  }
  long notes_ = 0;
};

vlm::testing::CountingRun run_start_helper(const std::filesystem::path& db_file, long kill_at) {
  return vlm::testing::run_counting_helper(VLM_SCHEMA_START_HELPER, {db_file.native(), std::to_string(kill_at)});
}

// What a finished set-up holds: every object with its SQL, the version, and each table's rows.
std::string finished_schema(const std::filesystem::path& db_file) {
  auto conn = db::Connection::open(db_file).value();
  std::string text = "version " + std::to_string(test::user_version(conn)) + "\n";
  for (const auto& row : test::rows_of(conn, "SELECT type,name,tbl_name,sql FROM sqlite_master ORDER BY type,name")) {
    text += row + "\n";
  }
  for (const auto& table : test::rows_of(conn, "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name")) {
    text += table + " " + test::text_of(conn, "SELECT count(*) FROM \"" + table + "\"") + " rows\n";
  }
  return text;
}

class FirstStart : public ::testing::Test {
 protected:
  void SetUp() override { test::isolate_legacy_folders(env_, tmp_.path()); }

  TempDir tmp_;
  ScopedEnv env_;
};

TEST_F(FirstStart, MakesAHandfulOfCommitsAndALaterStartNone) {
  const auto db_file = tmp_ / "data" / "manager.db";
  CommitWatch watch;
  {
    auto db = open_manager_db(db_file);
    ASSERT_TRUE(db) << db.error().display();
  }
  // The base schema, the versioned steps and the later tables commit together.
  EXPECT_EQ(watch.take(), 1);
  {
    auto db = open_manager_db(db_file);
    ASSERT_TRUE(db) << db.error().display();
  }
  EXPECT_EQ(watch.take(), 0);
}

TEST_F(FirstStart, KilledAtAnyStatementLeavesADatabaseTheNextStartCompletes) {
  const auto whole = run_start_helper(tmp_ / "whole" / "manager.db", 0);
  ASSERT_EQ(whole.exit_code, 0);
  ASSERT_GT(whole.count, 10);
  const std::string expected = finished_schema(tmp_ / "whole" / "manager.db");
  for (long at = 1; at <= whole.count; ++at) {
    SCOPED_TRACE("killed before statement " + std::to_string(at));
    const auto db_file = tmp_ / ("killed-" + std::to_string(at)) / "manager.db";
    const auto killed = run_start_helper(db_file, at);
    ASSERT_TRUE(killed.killed) << "exit code " << killed.exit_code;
    {
      auto next = open_manager_db(db_file);
      ASSERT_TRUE(next) << next.error().display();
    }
    EXPECT_EQ(finished_schema(db_file), expected);
    std::filesystem::remove_all(db_file.parent_path());
  }
}

}  // namespace
}  // namespace vlm::schema
