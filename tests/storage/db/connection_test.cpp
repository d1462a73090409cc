/*
 * Exercises the statement layer over SQLite and the shared database handle built on it. The
 * fixture opens a fresh file, applies the connection options and creates four small tables, so the
 * tests can run statements and then count rows to see what took effect. Errors come back as
 * values, and the tests check their text or kind along with the state left behind. The last test
 * moves a connection into a handle and runs transactions on it from several threads.
 */
#include <gtest/gtest.h>

#include <thread>

#include "fakes/temp_dir.hpp"
#include "storage/db/manager_db.hpp"

namespace vlm::db {
namespace {

using vlm::testing::TempDir;

// child and plain both refer to parent, but child deletes with it and plain has no delete action.
// The foreign key test depends on that difference.
class StatementLayer : public ::testing::Test {
 protected:
  void SetUp() override {
    conn_.emplace(Connection::open(tmp_ / "t.db").value());
    // SQLite normally leaves foreign keys unenforced until a connection asks for them, so the
    // delete test relies on this step.
    ASSERT_TRUE(apply_connection_options(*conn_));
    ASSERT_TRUE(conn_->execute_batch(
        "CREATE TABLE parent(id INTEGER PRIMARY KEY);"
        "CREATE TABLE child(id INTEGER PRIMARY KEY, parent_id INTEGER REFERENCES parent(id) ON DELETE CASCADE);"
        "CREATE TABLE plain(id INTEGER PRIMARY KEY, parent_id INTEGER REFERENCES parent(id));"
        "CREATE TABLE v(a TEXT, b INTEGER, c REAL, d BLOB);"));
  }
  TempDir tmp_;
  std::optional<Connection> conn_;
};

TEST_F(StatementLayer, RefusesTwoStatementsEvenWhenTheSecondIsHarmless) {
  auto r = conn_->execute("INSERT INTO parent(id) VALUES (1); SELECT 1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Multiple statements provided");
  // The count of 0 shows that the valid first statement was not run either.
  EXPECT_EQ(conn_->query_scalar<std::int64_t>("SELECT count(*) FROM parent").value(), 0);
  // Blanks and comments after the statement are fine.
  EXPECT_TRUE(conn_->execute("INSERT INTO parent(id) VALUES (1); -- done\n /* really */ "));
}

TEST_F(StatementLayer, ChecksTheParameterCountBeforeRunning) {
  // One value is too few and three are too many for ?1 and ?2. The first case must report "Got 1,
  // needed 2".
  for (const Params& params : {Params{1}, Params{1, 2, 3}}) {
    auto r = conn_->execute("INSERT INTO child(id, parent_id) VALUES (?1, ?2)", params);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::Db);
    EXPECT_NE(r.error().text().find("Got " + std::to_string(params.size()) + ", needed 2"), std::string::npos);
  }
  EXPECT_EQ(conn_->query_scalar<std::int64_t>("SELECT count(*) FROM child").value(), 0);
}

TEST_F(StatementLayer, ExecuteRefusesRowsAndQueryOneReportsNoRows) {
  auto r = conn_->execute("SELECT 1");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("returned results"), std::string::npos);

  // An empty result is an error for query_scalar, while query_optional below succeeds and holds an
  // empty optional.
  auto none = conn_->query_scalar<std::int64_t>("SELECT id FROM parent");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), kNoRowsText);
  auto optional = conn_->query_optional("SELECT id FROM parent", {}, [](const Row& row) { return row.get<int>(0); });
  ASSERT_TRUE(optional);
  EXPECT_FALSE(optional->has_value());
}

TEST_F(StatementLayer, QueryOneReadsOnlyTheFirstRow) {
  // The second row fails when SQLite computes it (integer overflow): a query for one row never
  // gets that far.
  constexpr std::string_view kSecondRowFails =
      "SELECT CASE WHEN column1 = 1 THEN 7 ELSE abs(-9223372036854775807 - 1) END FROM (VALUES (1), (2))";
  // Reading all rows reaches abs() of the smallest 64-bit integer, whose positive value does not
  // fit, so the whole query fails although row one gave 7.
  EXPECT_FALSE(conn_->query_all(kSecondRowFails, {}, [](const Row& row) { return row.get<std::int64_t>(0); }));
  EXPECT_EQ(conn_->query_scalar<std::int64_t>(kSecondRowFails).value(), 7);
  auto first = conn_->query_optional(kSecondRowFails, {}, [](const Row& row) { return row.get<std::int64_t>(0); });
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(*first, std::optional<std::int64_t>(7));
}

TEST_F(StatementLayer, RoundTripsEveryValueTypeAndNamesAMismatchedColumn) {
  ASSERT_TRUE(conn_->execute("INSERT INTO v VALUES (?1, ?2, ?3, ?4)", {"é", 42, 1.5, Blob{0, 1, 255}}));
  // A bare nullopt and an empty optional<int> both bind as NULL, which gives "null|null" below.
  ASSERT_TRUE(conn_->execute("INSERT INTO v VALUES (?1, ?2, ?3, ?4)", {std::nullopt, std::optional<int>{}, 0.0, Blob{}}));
  auto rows = conn_->query_all("SELECT a, b, c, d FROM v ORDER BY rowid", {}, [](const Row& row) -> Result<std::string> {
    // The outer result says whether the read worked and the inner optional whether the column was
    // NULL. That is why b is dereferenced twice to reach its number.
    auto a = row.get<std::optional<std::string>>(0);
    auto b = row.get<std::optional<std::int64_t>>(1);
    if (!a || !b) return std::unexpected(AppError::db("read"));
    return a->value_or("null") + "|" + (*b ? std::to_string(**b) : "null");
  });
  ASSERT_TRUE(rows);
  EXPECT_EQ(*rows, (std::vector<std::string>{"é|42", "null|null"}));
  EXPECT_EQ(conn_->query_scalar<Blob>("SELECT d FROM v WHERE b = 42").value(), (Blob{0, 1, 255}));

  // The text "é" cannot be read as an integer. The error must use the alias from the query, label,
  // not the table's column name.
  auto wrong = conn_->query_scalar<std::int64_t>("SELECT a AS label FROM v WHERE b = 42");
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().text().find("label"), std::string::npos);
}

TEST_F(StatementLayer, ForeignKeysAreEnforcedWithTheirDeleteActions) {
  ASSERT_TRUE(conn_->execute("INSERT INTO parent(id) VALUES (1), (2)"));
  ASSERT_TRUE(conn_->execute("INSERT INTO child(parent_id) VALUES (1)"));
  ASSERT_TRUE(conn_->execute("INSERT INTO plain(parent_id) VALUES (2)"));
  // The result of 1 counts the parent row alone. The child row removed by the cascade shows up in
  // the next count instead.
  EXPECT_EQ(conn_->execute("DELETE FROM parent WHERE id = 1").value(), 1);
  EXPECT_EQ(conn_->query_scalar<std::int64_t>("SELECT count(*) FROM child").value(), 0);
  // The row in plain still points to parent 2, so the delete is refused.
  auto refused = conn_->execute("DELETE FROM parent WHERE id = 2");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("FOREIGN KEY"), std::string::npos);
}

TEST_F(StatementLayer, AbandonedTransactionRollsBack) {
  {
    // The transaction must have a name to stay open during the insert. It ends uncommitted with
    // the block, which undoes the row.
    auto tx = begin_transaction(*conn_).value();
    ASSERT_TRUE(conn_->execute("INSERT INTO parent(id) VALUES (9)"));
  }
  EXPECT_EQ(conn_->query_scalar<std::int64_t>("SELECT count(*) FROM parent").value(), 0);
  {
    auto tx = begin_immediate_transaction(*conn_).value();
    ASSERT_TRUE(conn_->execute("INSERT INTO parent(id) VALUES (9)"));
    ASSERT_TRUE(tx.commit());
  }
  EXPECT_EQ(conn_->query_scalar<std::int64_t>("SELECT count(*) FROM parent").value(), 1);
}

TEST(ManagerDbHandle, TransactionHelperCommitsOnSuccessOnlyAndSerialisesThreads) {
  TempDir tmp;
  auto conn = Connection::open(tmp / "manager.db").value();
  ASSERT_TRUE(apply_connection_options(conn));
  ManagerDb db(std::move(conn));
  ASSERT_TRUE(db.lock()->execute_batch("CREATE TABLE n(x INTEGER)"));
  // The insert works and the callback then returns an error. If that row stayed, the final count
  // would be 101 instead of 100.
  auto failed = db.transaction([](Connection& c) -> Status {
    if (auto r = c.execute("INSERT INTO n VALUES (1)"); !r) return std::unexpected(r.error());
    return std::unexpected(AppError::other("stop"));
  });
  EXPECT_FALSE(failed);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Each thread uses its own copy of the handle. 4 threads with 25 inserts each make the 100
    // rows counted through the original. A failed ASSERT in here ends this thread's lambda, not
    // the test.
    threads.emplace_back([copy = db] {
      for (int i = 0; i < 25; ++i) {
        auto ok = copy.transaction([](Connection& c) -> Status {
          if (auto r = c.execute("INSERT INTO n VALUES (2)"); !r) return std::unexpected(r.error());
          return {};
        });
        ASSERT_TRUE(ok);
      }
    });
  }
  // Joining comes before the count so that no insert is still running, and a std::thread destroyed
  // while joinable would terminate the program.
  for (auto& t : threads) t.join();
  EXPECT_EQ(db.lock()->query_scalar<std::int64_t>("SELECT count(*) FROM n").value(), 100);
}

}  // namespace
}  // namespace vlm::db
