// A data root with manager.db and a registered game folder on real disks, an adapter record with
// install roots and mod types, and library entries whose payloads are real files.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>

#include "db/manager_db.hpp"
#include "fakes/temp_dir.hpp"
#include "games/game_record.hpp"
#include "install_library/library_entry.hpp"
#include "records/adapter.hpp"
#include "storage_location/managed_roots.hpp"

namespace vlm::install_library::testing {

namespace fs = std::filesystem;

// Builds the surroundings an install test needs: a temporary folder, the managed roots and
// database inside it, and one Windows game registered under this id. The free functions make
// adapter records in memory and write nothing to disk or database. The fixture's methods add
// further rows or payload files, and tests read the game back through game(). Setup failures are
// thrown as exceptions carrying the error's display text.
inline constexpr std::string_view kGameId = "game_lib";

inline records::InstallRoot install_root(std::string id, records::RootKind kind, std::string relative) {
  records::InstallRoot root;
  root.id = std::move(id);
  root.kind = kind;
  root.relative_path = std::move(relative);
  root.platforms = {records::Platform::Windows};
  return root;
}

inline records::ModType mod_type(std::string id, std::string root, std::vector<std::string> extensions = {}) {
  records::ModType type;
  type.id = std::move(id);
  // Reads type.id, not the parameter, which has been moved from by now.
  type.name = type.id;
  type.root = std::move(root);
  type.extensions = std::move(extensions);
  return type;
}

// An adapter with a "data" root below the game folder and a "docs" user root.
inline records::GameAdapter test_adapter() {
  records::GameAdapter adapter;
  adapter.schema_version = 1;
  adapter.slug = "test-game";
  adapter.name = "Test Game";
  adapter.version = "1.0.0";
  adapter.platforms = {records::Platform::Windows};
  // The ids here are what the mod types below refer to by their root argument, so renaming one
  // means changing both lists.
  adapter.install_roots = {install_root("game", records::RootKind::Game, "."),
                           install_root("data", records::RootKind::Game, "Data"),
                           install_root("docs", records::RootKind::RegisteredUser, "My Mods")};
  // Only "plugin" names extensions, written without a dot; the other three leave the list empty.
  adapter.mod_types = {mod_type("plugin", "data", {"esp", "esm"}), mod_type("loose", "game"),
                       mod_type("user", "docs"), mod_type("fomod", "data")};
  return adapter;
}

class LibraryFixture {
 public:
  // The initialisers depend on each other: the roots need the temporary folder, and the database
  // needs the roots. The game folder is made in the body, before its path goes into the games
  // table.
  LibraryFixture() : roots_(open_roots(temp_.path() / "data")), db_(open_db(roots_)) {
    game_root_ = make_dir(temp_.path() / "game");
    add_game(game_root_, "windows");
  }

  const vlm::testing::TempDir& temp() const { return temp_; }
  const storage_location::ManagedRoots& roots() const { return roots_; }
  const db::ManagerDb& db() const { return db_; }
  const fs::path& game_root() const { return game_root_; }

  static fs::path make_dir(const fs::path& path) {
    // canonical fails on a path that does not exist, so the folder is created first. The result
    // has symbolic links resolved, so compare against the returned path, not the argument.
    fs::create_directories(path);
    return fs::canonical(path);
  }

  void exec(std::string_view sql, const db::Params& params = {}) const {
    // The guard is held until the statement has finished and is released on return or throw.
    auto guard = db_.lock();
    if (auto ok = guard->execute(sql, params); !ok) throw std::runtime_error(ok.error().display());
  }

  void add_game(const fs::path& root, std::string_view platform, std::string_view id = kGameId) const {
    // The adapter slug is fixed to the one test_adapter() carries, and 't' merely fills the two
    // time columns.
    exec("INSERT INTO games (id,name,slug,root_path,platform,adapter_slug,created_at,updated_at) "
         "VALUES (?1,'Game','game',?2,?3,'test-game','t','t')",
         {id, root.native(), platform});
  }

  void add_user_root(std::string_view root_id, const fs::path& path) const {
    // The row is tied to kGameId, even if a test has registered other games.
    exec("INSERT INTO game_user_roots (game_id,root_id,path,created_at) VALUES (?1,?2,?3,'t')",
         {kGameId, root_id, path.native()});
  }

  games::GameRecord game(std::string_view id = kGameId) const {
    auto game = games::load_registered_game_locked(db_, id);
    if (!game) throw std::runtime_error(game.error().display());
    return *game;
  }

  // An entry whose payload file holds `content`.
  LibraryInstallEntry entry(std::string filename, std::string_view content) const {
    // Every entry gets the id "lib_1" and a digest of 64 letters a, which is not computed from
    // content. A test that needs two distinct entries or a matching digest must set these fields
    // itself.
    LibraryInstallEntry entry;
    entry.entry_id = "lib_1";
    entry.game_id = std::string(kGameId);
    entry.name = "Mod";
    entry.filename = filename;
    entry.sha256 = std::string(64, 'a');
    // The payload lies beside the data root, not in it, and its path follows from the filename
    // alone, so two entries with one filename share a file.
    entry.payload_path = temp_.path() / "payloads" / filename;
    entry.payload_cache_base = roots_.mods_dir() / ".cache";
    entry.source_id = "local";
    vlm::testing::write_file(entry.payload_path, content);
    return entry;
  }

 private:
  static storage_location::ManagedRoots open_roots(const fs::path& data_root) {
    auto roots = storage_location::manager_root_paths(data_root);
    if (!roots) throw std::runtime_error(roots.error().display());
    return *roots;
  }
  static db::ManagerDb open_db(const storage_location::ManagedRoots& roots) {
    auto db = db::open_manager_db(roots.data_root / db::kManagerDbFileName);
    if (!db) throw std::runtime_error(db.error().display());
    return std::move(*db);
  }

  // Members are constructed in this order and destroyed in reverse. temp_ must stay first: the
  // others are built from its path, and the database handle is gone before the folder object is.
  vlm::testing::TempDir temp_;
  storage_location::ManagedRoots roots_;
  db::ManagerDb db_;
  fs::path game_root_;
};

}  // namespace vlm::install_library::testing
