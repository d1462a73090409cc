// A real manager.db in a temporary folder with one registered game, and the few rows an install
// history consists of: installs, file transactions, their links, replacements, trash items and
// restores.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "fakes/temp_dir.hpp"
#include "storage/db/manager_db.hpp"
#include "storage/schema/open.hpp"

namespace vlm::installs::testing {

inline constexpr std::string_view kGame = "game_a";
inline constexpr std::string_view kOtherGame = "game_b";

class InstallDb {
 public:
  InstallDb() : InstallDb(std::filesystem::path()) {}
  // On the database file given, or on a new one in the temporary folder; the games are added
  // where they are missing.
  explicit InstallDb(const std::filesystem::path& file) : db_(open(file.empty() ? temp_.path() / "manager.db" : file)) {
    add_game(kGame, (temp_.path() / "ga").native());
    add_game(kOtherGame, (temp_.path() / "gb").native());
  }

  const db::ManagerDb& db() const { return db_; }
  const vlm::testing::TempDir& temp() const { return temp_; }

  void exec(std::string_view sql, const db::Params& params = {}) const {
    auto guard = db_.lock();
    if (auto ok = guard->execute(sql, params); !ok) throw std::runtime_error(ok.error().display());
  }

  void add_game(std::string_view id, std::string_view root) const {
    exec("INSERT OR IGNORE INTO games (id,name,slug,root_path,created_at,updated_at) VALUES (?1,'Game','game',?2,'t','t')",
         {id, root});
  }

  // An install row with the given stored status; its files, metadata and root as given.
  void add_install(std::string_view id, std::string_view game, std::string_view installed_at,
                   std::string_view status = "planned", std::string_view files = "[]", std::string_view metadata = "{}",
                   db::Value root = db::Value("/games/a")) const {
    exec(
        "INSERT INTO installs (id,game_id,name,version,source,status,install_root,files_json,metadata_json,"
        "installed_at,updated_at) VALUES (?1,?2,?1,'1.0','local',?3,?4,?5,?6,?7,?7)",
        {id, game, status, root, files, metadata, installed_at});
  }

  void add_transaction(std::string_view id, std::string_view status) const {
    exec("INSERT INTO file_transactions (id,kind,status,plan_json,created_at) VALUES (?1,'files',?2,'{}','t')",
         {id, status});
  }

  void link(std::string_view install, std::string_view transaction, std::string_view action) const {
    exec("INSERT INTO install_transactions (install_id,transaction_id,action,created_at) VALUES (?1,?2,?3,'t')",
         {install, transaction, action});
  }

  // The install with an install transaction in `status`.
  void add_linked_install(std::string_view id, std::string_view game, std::string_view transaction_status,
                          std::string_view files = "[]", std::string_view metadata = "{}") const {
    add_install(id, game, "2026-01-01T00:00:00.000Z", "planned", files, metadata);
    add_transaction(std::string(id) + "_tx", transaction_status);
    link(id, std::string(id) + "_tx", "install");
  }

  void add_trash_item(std::string_view item, std::string_view transaction) const {
    exec("INSERT INTO trash_items (id,original_path,trash_path,transaction_id,created_at) VALUES (?1,'o','t',?2,'t')",
         {item, transaction});
  }

  void restore(std::string_view item, std::string_view transaction) const {
    exec("INSERT INTO trash_restore_links (item_id,transaction_id) VALUES (?1,?2)", {item, transaction});
  }

 private:
  static db::ManagerDb open(const std::filesystem::path& path) {
    auto db = schema::open_manager_db(path);
    if (!db) throw std::runtime_error(db.error().display());
    return std::move(*db);
  }

  vlm::testing::TempDir temp_;
  db::ManagerDb db_;
};

}  // namespace vlm::installs::testing
