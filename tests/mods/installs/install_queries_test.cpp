// The derived install status, the present-install condition and the install queries over a real
// manager.db.
#include "mods/installs/install_queries.hpp"

#include <functional>

#include "install_records.hpp"
#include "mods/installs/install_status.hpp"

namespace vlm::installs {
namespace {

using testing::InstallRecords;

// Checks how an install's status is worked out from its linked transactions, and the queries that
// look up installs, transactions and replacements. Each status case seeds an install named i, then
// evaluates two SQL expressions on its row: one gives the status text, the other says whether the
// install counts as present. The later tests write their rows first and then run the queries on a
// locked connection. Many of them expect an empty result, which is a successful answer and differs
// from a database error.
struct StatusCase {
  std::string name;
  std::function<void(InstallRecords&)> seed;  // seeds install "i"
  std::string status;
  bool present;
};
void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }

// WithParamInterface adds just the parameter, because InstallRecords already brings the gtest
// fixture base. TestWithParam would bring in that base a second time.
class DerivedStatus : public InstallRecords, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(DerivedStatus, FollowsTheLinkedTransactionsAndDecidesPresence) {
  // The seed receives the fixture itself and finishes its writes before the connection is locked
  // for reading.
  GetParam().seed(*this);
  auto conn = db_->lock();
  // The constant is an SQL expression and not a whole statement, so it is placed between SELECT
  // and FROM and reads columns of the installs row.
  auto status = conn->query_scalar<std::string>("SELECT " + std::string(install_status_sql) + " FROM installs WHERE id='i'");
  ASSERT_TRUE(status) << status.error().debug();
  EXPECT_EQ(*status, GetParam().status);
  // Despite its name this expression yields a truth value, the presence of the install, and not a
  // status text.
  auto present = conn->query_scalar<bool>("SELECT " + build_install_status_sql() + " FROM installs WHERE id='i'");
  ASSERT_TRUE(present) << present.error().debug();
  EXPECT_EQ(*present, GetParam().present);
}

// The stored status counts in the first two cases because no transaction is linked. Once there is
// a link, the transactions decide.
INSTANTIATE_TEST_SUITE_P(
    Cases, DerivedStatus,
    ::testing::Values(StatusCase{"NoLinkKeepsTheStoredInstalled", [](InstallRecords& t) { t.add_install("i", "installed"); },
                                 "installed", true},
                      StatusCase{"NoLinkKeepsTheStoredDisabled", [](InstallRecords& t) { t.add_install("i", "disabled"); },
                                 "disabled", true},
                      StatusCase{"PlannedUntilCommitted",
                                 [](InstallRecords& t) {
                                   // The stored enabled has to lose against the planned
                                   // transaction linked below.
                                   t.add_install("i", "enabled");
                                   t.add_transaction("tx_i", "planned");
                                   t.link("i", "tx_i");
                                 },
                                 "planned", false},
                      StatusCase{"CommittedIsEnabled",
                                 [](InstallRecords& t) {
                                   t.add_install("i");
                                   t.add_transaction("tx_i", "committed");
                                   t.link("i", "tx_i");
                                 },
                                 "enabled", true},
                      StatusCase{"RolledBackWinsOverALaterUninstall",
                                 [](InstallRecords& t) {
                                   t.add_install("i");
                                   // The rolled back install transaction takes precedence: the
                                   // committed uninstall and its trash item would otherwise make
                                   // this read uninstalled.
                                   t.add_transaction("tx_i", "rolled_back");
                                   t.link("i", "tx_i");
                                   t.add_transaction("tx_u", "committed");
                                   t.link("i", "tx_u", "uninstall");
                                   t.trash_item("item0", "tx_u");
                                 },
                                 "rolled_back", false},
                      StatusCase{"ReplacedByACommittedReplacement",
                                 [](InstallRecords& t) {
                                   t.add_install("i");
                                   t.add_transaction("tx_i", "committed");
                                   t.link("i", "tx_i");
                                   t.add_install("j");
                                   t.add_transaction("tx_j", "committed");
                                   t.link("j", "tx_j");
                                   // The arguments are the transaction, the replaced install and
                                   // its replacement. Install i is superseded through tx_j, while
                                   // its own transaction stays committed.
                                   t.replace("tx_j", "i", "j");
                                 },
                                 "superseded", false},
                      StatusCase{"Uninstalled", [](InstallRecords& t) { t.uninstalled(2); }, "uninstalled", false},
                      StatusCase{"SomeItemsRestored",
                                 [](InstallRecords& t) {
                                   t.uninstalled(2);
                                   t.add_transaction("tx_r", "committed");
                                   // One of the two trash items comes back, which is enough for
                                   // the install to count as present again, though not to read
                                   // enabled.
                                   t.restore("item0", "tx_r");
                                 },
                                 "partially_restored", true},
                      StatusCase{"EveryItemRestoredReadsEnabledAgain",
                                 [](InstallRecords& t) {
                                   t.uninstalled(1);
                                   t.add_transaction("tx_r", "committed");
                                   // The single trash item is restored by a committed transaction,
                                   // so nothing of the uninstall is left and the status goes back
                                   // to enabled.
                                   t.restore("item0", "tx_r");
                                 },
                                 "enabled", true},
                      StatusCase{"ARestoreNotYetCommittedDoesNotCount",
                                 [](InstallRecords& t) {
                                   t.uninstalled(1);
                                   // The restore link exists, but its transaction is still
                                   // planned, so the item counts as being in the trash.
                                   t.add_transaction("tx_r", "planned");
                                   t.restore("item0", "tx_r");
                                 },
                                 "uninstalled", false},
                      StatusCase{"DroppedAfterItsFilesWentMissing",
                                 [](InstallRecords& t) {
                                   t.add_install("i");
                                   t.add_transaction("tx_i", "committed");
                                   t.link("i", "tx_i");
                                   // The install transaction stays committed, so this row alone
                                   // turns the status from enabled to removed_missing.
                                   t.exec("INSERT INTO install_missing_removals(install_id,removed_at) VALUES ('i','t')");
                                 },
                                 "removed_missing", false},
                      StatusCase{
                          "RemovedFromTheManagedList",
                          [](InstallRecords& t) {
                            t.add_install("i");
                            t.add_transaction("tx_i", "committed");
                            t.link("i", "tx_i");
                            // Here the two expressions part: the status stays enabled while
                            // presence is false. Code that needs to know whether an install is
                            // present must not work it out from the status text.
                            t.exec("INSERT INTO removed_mod_items(game_id,kind,item_id) VALUES ('game_a','install','i')");
                          },
                          "enabled", false}),
    [](const ::testing::TestParamInfo<StatusCase>& info) { return info.param.name; });

class InstallQueries : public InstallRecords {};

TEST_F(InstallQueries, TheNewestCommittedInstallTransactionIsChosen) {
  add_install("i");
  add_transaction("tx_old", "committed");
  add_transaction("tx_new", "committed");
  add_transaction("tx_planned", "planned");
  link("i", "tx_old");
  link("i", "tx_new");
  // The planned transaction is linked last and still must not win, because the choice is made
  // among committed ones.
  link("i", "tx_planned");
  auto conn = db_->lock();
  EXPECT_EQ(newest_committed_install_transaction(conn.conn(), "i").value(), "tx_new");
  // An unknown install gives an empty value and no error.
  EXPECT_EQ(newest_committed_install_transaction(conn.conn(), "nobody").value(), std::nullopt);
  // Two install actions: no single transaction to uninstall from.
  EXPECT_EQ(sole_committed_install_transaction(conn.conn(), "i", "game_a").value(), std::nullopt);
}

TEST_F(InstallQueries, TheSoleInstallTransactionMustBeCommittedAndOfTheGame) {
  // The second game is registered so that the lookup with game_b fails on the install's game and
  // not on an unknown game.
  add_game("game_b");
  add_install("i");
  add_transaction("tx_i", "committed");
  link("i", "tx_i");
  add_install("p");
  add_transaction("tx_p", "planned");
  link("p", "tx_p");
  auto conn = db_->lock();
  EXPECT_EQ(sole_committed_install_transaction(conn.conn(), "i", "game_a").value(), "tx_i");
  EXPECT_EQ(sole_committed_install_transaction(conn.conn(), "i", "game_b").value(), std::nullopt);
  EXPECT_EQ(sole_committed_install_transaction(conn.conn(), "p", "game_a").value(), std::nullopt);
  EXPECT_EQ(read_install_game_id(conn.conn(), "i").value(), "game_a");
  EXPECT_EQ(install_of_install_transaction(conn.conn(), "tx_i").value(), "i");
  // The transaction is linked as an install, so a lookup by the uninstall action finds nothing
  // even though the link exists.
  EXPECT_EQ(install_of_uninstall_transaction(conn.conn(), "tx_i").value(), std::nullopt);
}

TEST_F(InstallQueries, UninstallIsBlockedByAnUnresolvedTransactionOrAnEarlierUninstall) {
  add_install("i");
  add_transaction("tx_i", "committed");
  link("i", "tx_i");
  {
    // The block releases the connection before the next rows are written.
    auto conn = db_->lock();
    EXPECT_FALSE(install_uninstall_blocked(conn.conn(), "i").value());
    EXPECT_FALSE(unresolved_transaction_exists(conn.conn()).value());
  }
  // This transaction is linked to no install, yet it blocks the uninstall of i: one failed
  // recovery anywhere in the database is enough.
  add_transaction("tx_other", "recovery_failed");
  {
    auto conn = db_->lock();
    EXPECT_TRUE(unresolved_transaction_exists(conn.conn()).value());
    EXPECT_TRUE(install_uninstall_blocked(conn.conn(), "i").value());
  }
  // Settling the failed transaction first leaves the committed uninstall as the one remaining
  // reason for the block checked below.
  exec("UPDATE file_transactions SET status='rolled_back' WHERE id='tx_other'");
  add_transaction("tx_u", "committed");
  link("i", "tx_u", "uninstall");
  auto conn = db_->lock();
  EXPECT_TRUE(install_uninstall_blocked(conn.conn(), "i").value());
  EXPECT_EQ(install_of_uninstall_transaction(conn.conn(), "tx_u").value(), "i");
}

TEST_F(InstallQueries, ReplacementsAreFoundFromBothSidesAndFromTheirTransaction) {
  // The installs form a chain in which v2 replaces v1 and v3 is replacing v2. The first step is
  // committed and the second is still applying, so v2 shows both states at once.
  add_install("v1");
  add_install("v2");
  add_install("v3");
  add_transaction("tx_v2", "committed");
  add_transaction("tx_v3", "applying");
  link("v2", "tx_v2");
  link("v3", "tx_v3");
  replace("tx_v2", "v1", "v2");
  replace("tx_v3", "v2", "v3");
  auto conn = db_->lock();
  auto of_v1 = newest_replacement_of(conn.conn(), "v1").value();
  ASSERT_TRUE(of_v1);
  EXPECT_EQ(of_v1->transaction_id, "tx_v2");
  // The other install is the counterpart of the one asked about: v2 when asking from v1, and v1
  // when asking from v2.
  EXPECT_EQ(of_v1->other_install_id, "v2");
  // The replacement of v2 is still applying: not committed, so not found.
  EXPECT_EQ(newest_replacement_of(conn.conn(), "v2").value(), std::nullopt);
  auto by_v2 = newest_replacement_by(conn.conn(), "v2").value();
  ASSERT_TRUE(by_v2);
  EXPECT_EQ(by_v2->other_install_id, "v1");
  // Unlike the two lookups by install, this one also returns a replacement whose transaction is
  // still applying.
  auto pair = replacement_of_transaction(conn.conn(), "tx_v3").value();
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->replaced_install_id, "v2");
  EXPECT_EQ(pair->replacement_install_id, "v3");
  // v2's own transaction installed an install that an applying replacement is taking over.
  EXPECT_TRUE(transaction_install_replaced(conn.conn(), "tx_v2").value());
  // Nothing replaces v3, so its transaction stays clear although it is itself the one doing the
  // replacing.
  EXPECT_FALSE(transaction_install_replaced(conn.conn(), "tx_v3").value());
  EXPECT_FALSE(transaction_install_removed_missing(conn.conn(), "tx_v2").value());
}

TEST_F(InstallQueries, EvidenceReadsTheStatusAndFilesOfALinkedInstallOfTheGame) {
  add_install("i", "planned", "game_a", R"([{"path":"/games/game_a/Mods/a.esp","sha256":"00","size":1,"before":null}])");
  add_transaction("tx_i", "committed");
  link("i", "tx_i");
  // The stored status alone is no evidence: without a linked transaction the query below returns
  // nothing, even though the row says installed.
  add_install("unlinked", "installed");
  auto conn = db_->lock();
  EXPECT_EQ(linked_install_status(conn.conn(), "i", "game_a").value(), "enabled");
  EXPECT_EQ(linked_install_status(conn.conn(), "unlinked", "game_a").value(), std::nullopt);
  EXPECT_EQ(linked_install_status(conn.conn(), "i", "game_b").value(), std::nullopt);
  // The list is well under 1024 characters, so it comes back together with the install root.
  auto whole = read_install_files_capped(conn.conn(), "i", "game_a", 1024).value();
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->install_root, "/games/game_a/Mods");
  EXPECT_TRUE(whole->files_json);
  // A limit of 10 is shorter than the list. The row is still found, but its files are left empty,
  // so a caller can tell a list that is too long from an install that does not exist.
  auto capped = read_install_files_capped(conn.conn(), "i", "game_a", 10).value();
  ASSERT_TRUE(capped);
  EXPECT_FALSE(capped->files_json);
  EXPECT_TRUE(read_install_files_json(conn.conn(), "i").value()->starts_with("[{"));
}

}  // namespace
}  // namespace vlm::installs
