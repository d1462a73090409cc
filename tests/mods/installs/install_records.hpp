// A real manager.db with a game, and short ways to seed installs, their file transactions, links,
// replacements, trash items and restores.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "fakes/temp_dir.hpp"
#include "storage/db/manager_db.hpp"
#include "storage/schema/open.hpp"

namespace vlm::installs::testing {

// Opens a fresh manager.db in a temporary directory before each test and gives it one game, so
// derived tests can seed state directly in SQL. The seeding methods all end in exec, which locks
// the database and runs one statement. SetUp must succeed first; if it fails, gtest skips the test
// body. Rows that refer to others by id go in after them, as uninstalled does with install,
// transaction and then link.
class InstallRecords : public ::testing::Test {
 public:
  void SetUp() override {
    auto opened = schema::open_manager_db(dir_.path() / "manager.db");
    ASSERT_TRUE(opened) << opened.error().debug();
    db_.emplace(std::move(*opened));
    add_game("game_a");
  }

  // The assertion returns from exec alone: a failed statement marks the test as failed, but the
  // calling helper still runs its next one.
  void exec(const std::string& sql, const db::Params& params = {}) {
    auto done = db_->lock()->execute(sql, params);
    ASSERT_TRUE(done) << done.error().debug() << "\n" << sql;
  }
  void add_game(const std::string& id) {
    exec("INSERT INTO games(id,name,slug,root_path,created_at,updated_at) VALUES (?1,?1,?1,'/games/'||?1,'t','t')", {id});
  }
  // Transactions are created one millisecond apart in the order they are seeded.
  void add_transaction(const std::string& id, const std::string& status, const std::string& game = "game_a") {
    // Starting from 100 keeps the fraction at three digits, so text order equals seeding order:
    // the first transaction gets .101Z, the second .102Z. This holds for 899 transactions; the
    // next would write .1000Z, which sorts before .999Z.
    ++clock_;
    exec("INSERT INTO file_transactions(id,kind,status,game_id,plan_json,created_at) VALUES (?1,'files',?2,?3,'{}',?4)",
         {id, status, game, "2026-01-01T00:00:00." + std::to_string(100 + clock_) + "Z"});
  }
  void add_install(const std::string& id, const std::string& stored_status = "planned", const std::string& game = "game_a",
                   const std::string& files_json = "[]") {
    exec(
        "INSERT INTO installs(id,game_id,name,status,install_root,files_json,installed_at,updated_at) "
        "VALUES (?1,?2,'Mod '||?1,?3,'/games/'||?2||'/Mods',?4,'t','t')",
        {id, game, stored_status, files_json});
  }
  void link(const std::string& install, const std::string& transaction, const std::string& action = "install") {
    exec("INSERT INTO install_transactions(install_id,transaction_id,action,created_at) VALUES (?1,?2,?3,'t')",
         {install, transaction, action});
  }
  void replace(const std::string& transaction, const std::string& old_install, const std::string& new_install) {
    exec(
        "INSERT INTO install_replacements(transaction_id,replaced_install_id,replacement_install_id) "
        "VALUES (?1,?2,?3)",
        {transaction, old_install, new_install});
  }
  void trash_item(const std::string& item, const std::string& transaction) {
    // The item is filed under game_a whatever game its transaction has.
    exec(
        "INSERT INTO trash_items(id,original_path,trash_path,transaction_id,game_id,created_at) "
        "VALUES (?1,'/games/x/'||?1,'/trash/'||?1,?2,'game_a','t')",
        {item, transaction});
  }
  void restore(const std::string& item, const std::string& transaction) {
    exec("INSERT INTO trash_restore_links(item_id,transaction_id) VALUES (?1,?2)", {item, transaction});
  }
  // Install "i" committed by "tx_i" and uninstalled by "tx_u", which trashed `items` items
  // "item0", "item1", ...
  void uninstalled(int items) {
    add_install("i");
    add_transaction("tx_i", "committed");
    link("i", "tx_i");
    add_transaction("tx_u", "committed");
    link("i", "tx_u", "uninstall");
    for (int n = 0; n < items; ++n) trash_item("item" + std::to_string(n), "tx_u");
  }

  vlm::testing::TempDir dir_;
  // Empty until SetUp fills it, so no helper may run earlier. It is declared after dir_ and so
  // destroyed first, closing the database before its directory goes.
  std::optional<db::ManagerDb> db_;
  int clock_ = 0;
};

}  // namespace vlm::installs::testing
