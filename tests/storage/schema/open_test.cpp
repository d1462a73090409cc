// Opening manager.db: the folder chain, the connection options, what an existing file keeps, and
// a database that cannot have its write-ahead log.
#include <gtest/gtest.h>

#include <ostream>

#include "fakes/temp_dir.hpp"
#include "storage/db/manager_db.hpp"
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

// A database that SQLite cannot give a write-ahead log: it answers the mode it kept, not an error.
struct RefusedWalCase {
  std::string name;
  std::string uri_query;  // appended to "file:<path>"; empty: an in-memory database
  std::string kept_mode;
};

void PrintTo(const RefusedWalCase& c, std::ostream* out) { *out << c.name; }

class RefusedWriteAheadLog : public ::testing::TestWithParam<RefusedWalCase> {};

TEST_P(RefusedWriteAheadLog, FailsTheOpenWithTheModeSqliteKept) {
  TempDir tmp;
  const auto& c = GetParam();
  const std::string uri = c.uri_query.empty() ? ":memory:" : "file:" + (tmp / "manager.db").string() + c.uri_query;
  auto conn = Connection::open(uri);
  ASSERT_TRUE(conn) << conn.error().display();
  auto applied = db::apply_connection_options(*conn);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().kind(), ErrorKind::Db);
  EXPECT_EQ(applied.error().text(), "PRAGMA journal_mode = WAL answered \"" + c.kept_mode +
                                        "\": the database's file system cannot keep a write-ahead log beside it");
  // The options after the journal mode were never set.
  EXPECT_EQ(pragma(*conn, "foreign_keys"), "0");
}

INSTANTIATE_TEST_SUITE_P(Cases, RefusedWriteAheadLog,
                         ::testing::Values(RefusedWalCase{"DotFileLocking", "?vfs=unix-dotfile", "delete"},
                                           RefusedWalCase{"NoLocking", "?nolock=1", "delete"},
                                           RefusedWalCase{"InMemory", "", "memory"}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace vlm::schema
