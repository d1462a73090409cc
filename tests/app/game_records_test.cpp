// list_games and get_game through the dispatcher: the sort, the null columns, an unreadable
// metadata document, and the mod counts that start-up derives from the install transactions.
#include "games_fixture.hpp"

namespace vlm::app::testing {
namespace {

using nlohmann::json;

// The fixture adds installs to the games the base registers. Rows are written straight into the
// database, so a test decides exactly what the commands, or the next start, will find.
class GameRecords : public GameCommands {
 protected:
  void seed_install(const std::string& install_id, const std::string& game_id, const std::string& tx_status,
                    const std::string& action = "install") {
    auto locked = state().db.lock();
    // The action is part of the id, so one install can have two transactions. For
    // "inst_uninstalled" and "uninstall" it gives "txn_inst_uninstalleduninstall", the id the
    // trash row below refers to.
    const std::string tx = "txn_" + install_id + action;
    ASSERT_TRUE(locked->execute(
        "INSERT INTO file_transactions(id,kind,status,game_id,plan_json,created_at) VALUES (?1,'install',?2,?3,'{}','t')",
        {tx, tx_status, game_id}));
    // A second call for the same install keeps the first row and only adds a transaction. The
    // status is written as "planned" whatever the transaction's, so another value after a restart
    // must have been derived.
    ASSERT_TRUE(locked->execute(
        "INSERT OR IGNORE INTO installs(id,game_id,name,status,installed_at,updated_at) VALUES (?1,?2,'m','planned','t','t')",
        {install_id, game_id}));
    ASSERT_TRUE(locked->execute(
        "INSERT INTO install_transactions(install_id,transaction_id,action,created_at) VALUES (?1,?2,?3,'t')",
        {install_id, tx, action}));
  }
};

TEST_F(GameRecords, AnEmptyTableListsNothing) {
  const Reply reply = call("list_games", json::object());
  ASSERT_TRUE(reply.ok) << reply.value.dump();
  EXPECT_EQ(reply.value, json::array());
}

// "alpha" and "Alpha" tie once case is ignored, so the id decides and game_a comes before game_b,
// although it was added later. game_0 has the lowest id but comes last, because the name counts
// first.
TEST_F(GameRecords, NamesSortWithoutCaseThenById) {
  register_game("game_b", "alpha", root_ / "b");
  register_game("game_a", "Alpha", root_ / "a");
  register_game("game_c", "beta", root_ / "c");
  register_game("game_0", "Zeta", root_ / "z");
  const Reply reply = call("list_games", json::object());
  ASSERT_TRUE(reply.ok) << reply.value.dump();
  std::vector<std::string> ids;
  for (const auto& game : reply.value) ids.push_back(game["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"game_a", "game_b", "game_c", "game_0"}));
}

TEST_F(GameRecords, NullColumnsAreWrittenAsNullAndDefaultMetadataIsAnObject) {
  register_game("game_1", "One", root_ / "one");
  const Reply reply = call("get_game", {{"id", "game_1"}});
  ASSERT_TRUE(reply.ok) << reply.value.dump();
  // The whole object is compared, so a missing key, an added key or a null left out of the reply
  // fails the test.
  const json expected = {{"id", "game_1"},
                         {"name", "One"},
                         {"slug", "unknown"},
                         {"rootPath", (root_ / "one").string()},
                         {"platform", "unknown"},
                         {"adapterSlug", nullptr},
                         {"adapterVersion", nullptr},
                         {"confidence", 0.0},
                         {"coverPath", nullptr},
                         {"steamAppId", nullptr},
                         {"lastScannedAt", nullptr},
                         {"installedModCount", 0},
                         {"enabledModCount", 0},
                         {"metadata", json::object()},
                         {"createdAt", "t"},
                         {"updatedAt", "t"}};
  EXPECT_EQ(reply.value, expected);
}

TEST_F(GameRecords, AnUnknownIdIsNotFoundWithTheId) {
  const Reply reply = call("get_game", {{"id", "game_missing"}});
  ASSERT_FALSE(reply.ok);
  EXPECT_EQ(reply.value["key"], "error.not_found");
  // The detail repeats the requested id, so the caller can tell which game was missing.
  EXPECT_EQ(reply.value["args"]["detail"], "游戏: game_missing");
}

TEST_F(GameRecords, MetadataThatIsNotJsonFailsTheWholeListing) {
  register_game("game_1", "One", root_ / "one");
  register_game("game_2", "Two", root_ / "two");
  {
    auto locked = state().db.lock();
    // The text is written by SQL because it is not valid JSON.
    ASSERT_TRUE(locked->execute("UPDATE games SET metadata_json='{broken' WHERE id='game_2'"));
  }
  const Reply listed = call("list_games", json::object());
  // One unreadable row fails the list as a whole; it is not skipped. A single read touches only
  // its own row, so game_1 can still be fetched.
  ASSERT_FALSE(listed.ok);
  EXPECT_EQ(listed.value["key"], "error.db");
  EXPECT_FALSE(call("get_game", {{"id", "game_2"}}).ok);
  EXPECT_TRUE(call("get_game", {{"id", "game_1"}}).ok);
}

// Rows written while the program was stopped (an earlier release, a hand): the next start derives
// the statuses and counts from them, and a read shows that.
TEST_F(GameRecords, ModCountsWrittenWhileStoppedAreDerivedAtTheNextStart) {
  register_game("game_1", "One", root_ / "one");
  seed_install("inst_enabled", "game_1", "committed");
  seed_install("inst_rolled", "game_1", "rolled_back");
  seed_install("inst_planned", "game_1", "planned");
  seed_install("inst_uninstalled", "game_1", "committed");
  // The same install gets a second, committed transaction, so its history is an install followed
  // by an uninstall.
  seed_install("inst_uninstalled", "game_1", "committed", "uninstall");
  {
    // The trash row ties a removed file to the uninstall transaction. The block releases the
    // database lock before the restart.
    auto locked = state().db.lock();
    ASSERT_TRUE(
        locked->execute("INSERT INTO trash_items(id,original_path,trash_path,transaction_id,created_at) "
                        "VALUES ('trash_1','/a','/b','txn_inst_uninstalleduninstall','t')"));
  }
  // The rows were written behind the running program's back, so only the new start can turn them
  // into statuses and counts.
  restart();
  const Reply reply = call("get_game", {{"id", "game_1"}});
  ASSERT_TRUE(reply.ok) << reply.value.dump();
  // Of the four installs only inst_enabled counts: one was rolled back, one is still planned, and
  // one was uninstalled.
  EXPECT_EQ(reply.value["installedModCount"], 1);
  EXPECT_EQ(reply.value["enabledModCount"], 1);
  // The state is fetched again, because the restart may have replaced the one used above.
  auto locked = state().db.lock();
  auto statuses = locked->query_all("SELECT id||'='||status FROM installs ORDER BY id", {},
                                    [](const db::Row& row) { return row.get<std::string>(0); });
  ASSERT_TRUE(statuses);
  // Each install shows its own outcome, and the planned one stays as it was written.
  EXPECT_EQ(*statuses, (std::vector<std::string>{"inst_enabled=enabled", "inst_planned=planned", "inst_rolled=rolled_back",
                                                 "inst_uninstalled=uninstalled"}));
}

}  // namespace
}  // namespace vlm::app::testing
