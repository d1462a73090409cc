// Opening manager.db: the folder chain, the connection options, and what an existing file keeps.
#include <gtest/gtest.h>

#include "fakes/temp_dir.hpp"
#include "storage/schema/open.hpp"

namespace vlm::schema {
namespace {

using db::Connection;
using vlm::testing::TempDir;

std::string pragma(Connection& conn, std::string_view name) { return conn.query_pragma_text(name).value().value(); }

TEST(OpenManagerDb, CreatesFolderChainAndSetsConnectionOptions) {
  TempDir tmp;
  const auto path = tmp / "a" / "b" / "manager.db";
  auto db = open_manager_db(path);
  ASSERT_TRUE(db) << db.error().display();
  EXPECT_TRUE(std::filesystem::exists(path));
  auto guard = db->lock();
  EXPECT_EQ(pragma(guard.conn(), "journal_mode"), "wal");
  EXPECT_EQ(pragma(guard.conn(), "foreign_keys"), "1");
  EXPECT_EQ(pragma(guard.conn(), "busy_timeout"), "8000");
  EXPECT_EQ(pragma(guard.conn(), "synchronous"), "2");  // FULL
}

TEST(OpenManagerDb, KeepsExistingDataAndJournalModeIsStoredInTheFile) {
  TempDir tmp;
  const auto path = tmp / "manager.db";
  {
    auto db = open_manager_db(path).value();
    auto guard = db.lock();
    ASSERT_TRUE(guard->execute_batch("CREATE TABLE t(x INTEGER); INSERT INTO t VALUES (7);"));
  }
  // A plain connection without our options still sees WAL: it is a property of the file.
  auto plain = Connection::open(path).value();
  EXPECT_EQ(pragma(plain, "journal_mode"), "wal");
  EXPECT_EQ(plain.query_scalar<std::int64_t>("SELECT x FROM t").value(), 7);
}

TEST(OpenManagerDb, FailsWithIoWhenTheFolderCannotBeCreated) {
  TempDir tmp;
  vlm::testing::write_file(tmp / "file", "x");
  auto db = open_manager_db(tmp / "file" / "manager.db");
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().kind(), ErrorKind::Io);
}

}  // namespace
}  // namespace vlm::schema
