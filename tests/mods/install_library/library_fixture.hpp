// A data root with manager.db and a registered game folder on real disks, an adapter record with
// install roots and mod types, and library entries whose payloads are real files.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/util/digest.hpp"
#include "fakes/temp_dir.hpp"
#include "games/registry/game_record.hpp"
#include "mods/install_library/library_entry.hpp"
#include "mods/library/entry.hpp"
#include "records/adapter.hpp"
#include "storage/db/manager_db.hpp"
#include "storage/location/managed_roots.hpp"
#include "storage/schema/open.hpp"

namespace vlm::install_library::testing {

namespace fs = std::filesystem;

// The id that the game, the entries and the user roots get by default, so rows added by separate
// helpers belong together without passing it around.
inline constexpr std::string_view kGameId = "game_lib";

// Every root is declared for Windows alone, which matches the platform under which the fixture
// registers its game.
inline records::InstallRoot install_root(std::string id, records::RootKind kind, std::string relative) {
  records::InstallRoot root;
  root.id = std::move(id);
  root.kind = kind;
  root.relative_path = std::move(relative);
  root.platforms = {records::Platform::Windows};
  return root;
}

// root is the id of an install root, not a path. The name is copied from type.id because the
// parameter id has already been moved from at that point.
inline records::ModType mod_type(std::string id, std::string root, std::vector<std::string> extensions = {}) {
  records::ModType type;
  type.id = std::move(id);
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
  // Ids and folders are different things here: "data" is the id and "Data" the folder, and "."
  // makes the "game" root the game folder itself.
  adapter.install_roots = {install_root("game", records::RootKind::Game, "."),
                           install_root("data", records::RootKind::Game, "Data"),
                           install_root("docs", records::RootKind::RegisteredUser, "My Mods")};
  // "plugin" is the one type with extensions. "fomod" shares its root, so the two differ in id and
  // extensions and not in where they install.
  adapter.mod_types = {mod_type("plugin", "data", {"esp", "esm"}), mod_type("loose", "game"), mod_type("user", "docs"),
                       mod_type("fomod", "data")};
  return adapter;
}

// Used both for the hash stored in an entry's row and for listing game files, so expected and
// actual hashes are formed the same way.
inline std::string sha256_of(std::string_view bytes) { return util::hex_encode(util::sha256(bytes)); }

// An archive made by `7zz a` (format "zip" or "7z") of `files` and the empty `folders`, all below
// `work`; its bytes.
inline std::string make_archive(const fs::path& work, const std::string& format,
                                const std::map<std::string, std::string>& files,
                                const std::vector<std::string>& folders = {}) {
  // The source folder is emptied first, or members of an earlier call in the same work folder
  // would end up in this archive too.
  const fs::path source = work / "archive-source";
  fs::remove_all(source);
  fs::create_directories(source);
  for (const auto& [path, bytes] : files) vlm::testing::write_file(source / path, bytes);
  for (const auto& folder : folders) fs::create_directories(source / folder);
  const fs::path archive = work / ("made." + format);
  // 7zz a adds to an archive that already exists, so the old one has to go before the call.
  fs::remove(archive);
  // Changing into the source folder makes the member paths relative to it: the file "Mod/a.esp" is
  // stored under that name. The shell expands the star, which leaves out top-level names that
  // start with a dot. The paths stand in single quotes, so spaces are fine but they must hold no
  // single quote.
  const std::string made = "cd '" + source.native() + "' && 7zz a -t" + format + " '" + archive.native() +
                           "' * >/dev/null 2>&1";
  // The program's output is thrown away, so the exit status is the one sign of a failure.
  if (std::system(made.c_str()) != 0) throw std::runtime_error("7zz a failed");
  return vlm::testing::read_file(archive);
}

// Builds a fresh data root, database and game folder for each test object. Helpers throw on
// failure because most return values, where GoogleTest's ASSERT macros cannot be used; the
// exception fails the test that called them.
class LibraryFixture {
 public:
  // The roots are derived from temp_ and the database is opened from the roots, so this relies on
  // the order in which the members are declared. The game row is added last, once the database is
  // open.
  LibraryFixture() : roots_(open_roots(temp_.path() / "data")), db_(open_db(roots_)) {
    game_root_ = make_dir(temp_.path() / "game");
    add_game(game_root_, "windows");
  }

  const vlm::testing::TempDir& temp() const { return temp_; }
  const storage_location::ManagedRoots& roots() const { return roots_; }
  const db::ManagerDb& db() const { return db_; }
  const fs::path& game_root() const { return game_root_; }

  // The folder is created first because canonical() needs an existing path. Resolving it removes
  // links in the temporary path itself, so tests about links see just the ones they create.
  static fs::path make_dir(const fs::path& path) {
    fs::create_directories(path);
    return fs::canonical(path);
  }

  // The lock is held for this one statement and released on return.
  void exec(std::string_view sql, const db::Params& params = {}) const {
    auto guard = db_.lock();
    if (auto ok = guard->execute(sql, params); !ok) throw std::runtime_error(ok.error().display());
  }

  // The row names the adapter "test-game" although no plugins row for it exists until
  // add_adapter_row is called, which is how a test gets the missing-adapter case. Name and slug
  // are the same for each game; the id tells them apart.
  void add_game(const fs::path& root, std::string_view platform, std::string_view id = kGameId) const {
    exec(
        "INSERT INTO games (id,name,slug,root_path,platform,adapter_slug,created_at,updated_at) "
        "VALUES (?1,'Game','game',?2,?3,'test-game','t','t')",
        {id, root.native(), platform});
  }

  // Binds the folder to the default game. root_id has to equal the id of an adapter root, such as
  // "docs", for the two to meet.
  void add_user_root(std::string_view root_id, const fs::path& path) const {
    exec("INSERT INTO game_user_roots (game_id,root_id,path,created_at) VALUES (?1,?2,?3,'t')",
         {kGameId, root_id, path.native()});
  }

  // Reads the row anew and returns a copy, so a record taken before an exec does not show what
  // that exec changed.
  games::GameRecord game(std::string_view id = kGameId) const {
    auto game = games::load_registered_game_locked(db_, id);
    if (!game) throw std::runtime_error(game.error().display());
    return *game;
  }

  // A ready row of mod_library_entries bound to the game, laid out as the library files it, whose
  // archive holds `bytes`; the row as the library reads it.
  mod_library::LibraryEntry add_library_entry(const std::string& id, const std::string& filename,
                                              const std::string& bytes) const {
    // The record is filled here and not read back from the table, so a value changed in the INSERT
    // below must be changed here as well, or the returned entry no longer matches its row.
    mod_library::LibraryEntry e;
    e.id = id;
    e.game_name = "Game";
    e.game_name_key = mod_library::game_name_key(e.game_name);
    e.game_id = std::string(kGameId);
    e.name = "Mod " + id;
    e.filename = filename;
    e.size = static_cast<std::int64_t>(bytes.size());
    e.sha256 = sha256_of(bytes);
    e.source_id = "local";
    e.version = "1.0";
    {
      // The block ends the lock before the file is written. The category folder and the row are
      // made under the same lock.
      auto conn = db_.lock();
      const auto key = mod_library::library_category_key(e.game_id, e.game_name_key);
      auto dir = mod_library::ensure_library_category(conn.conn(), roots_, key, e.game_name);
      if (!dir) throw std::runtime_error(dir.error().display());
      // The id ends the folder name, so entries with the same sanitized name still get separate
      // folders. For lib_a with Mod.zip the archive path ends in "--lib_a/archive/Mod.zip" and the
      // payload path in "--lib_a/payload".
      const std::string entry_dir = "Mods/" + *dir + "/" + mod_library::sanitize_library_name(e.name, "mod") + "--" + id;
      e.archive_relative_path = entry_dir + "/archive/" + filename;
      e.payload_relative_path = entry_dir + "/payload";
      auto done = conn->execute(
          "INSERT INTO mod_library_entries(id,category_key,game_name,game_name_key,game_id,name,filename,"
          "archive_relative_path,payload_relative_path,size,sha256,sha512,source_id,project_id,version_id,version,"
          "integrity_verified,project_page,author_hint,created_at,state) VALUES "
          "(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,NULL,'local',NULL,NULL,?12,1,NULL,NULL,'t','ready')",
          {id, key, e.game_name, e.game_name_key, *e.game_id, e.name, filename, e.archive_relative_path,
           e.payload_relative_path, e.size, e.sha256, e.version});
      if (!done) throw std::runtime_error(done.error().display());
    }
    // Size and hash in the row were taken from these same bytes, so the file on disk agrees with
    // its row. The payload folder is not created here.
    vlm::testing::write_file(roots_.data_root / e.archive_relative_path, bytes);
    return e;
  }

  // The adapter package row of `adapter_json` in plugins, enabled and validated.
  void add_adapter_row(const std::string& slug, const std::string& version, const std::string& adapter_json) const {
    // A second call with a known slug replaces the version and the JSON of the existing row, which
    // is how a test raises an adapter's version. Callers pass the same slug and version that they
    // put into the JSON.
    exec(
        "INSERT INTO plugins(slug,name,game_name,version,source,enabled,validated,install_path,adapter_json,"
        "created_at,updated_at) VALUES (?1,'n','g',?2,'external',1,1,'/p',?3,'t','t') ON CONFLICT(slug) DO UPDATE "
        "SET version=excluded.version,adapter_json=excluded.adapter_json",
        {slug, version, adapter_json});
  }

  // An entry whose payload file holds `content`.
  LibraryInstallEntry entry(std::string filename, std::string_view content) const {
    // Builds the entry in memory, with no database row. Its hash is a fixed string of 64 letters
    // and not the hash of content, so code that verifies the payload needs add_library_entry
    // instead.
    LibraryInstallEntry entry;
    entry.entry_id = "lib_1";
    entry.game_id = std::string(kGameId);
    entry.name = "Mod";
    entry.filename = filename;
    entry.sha256 = std::string(64, 'a');
    entry.payload_path = temp_.path() / "payloads" / filename;
    // A path below the mods folder of the data root; this method neither creates nor fills it.
    entry.payload_cache_base = roots_.mods_dir() / ".cache";
    entry.source_id = "local";
    vlm::testing::write_file(entry.payload_path, content);
    return entry;
  }

 private:
  // Static, like open_db, because both run in the constructor's initializer list, when the object
  // is not yet complete. Throwing there stops the construction.
  static storage_location::ManagedRoots open_roots(const fs::path& data_root) {
    auto roots = storage_location::manager_root_paths(data_root);
    if (!roots) throw std::runtime_error(roots.error().display());
    return *roots;
  }
  static db::ManagerDb open_db(const storage_location::ManagedRoots& roots) {
    auto db = schema::open_manager_db(roots.data_root / db::kManagerDbFileName);
    if (!db) throw std::runtime_error(db.error().display());
    return std::move(*db);
  }

  // Members are built in this order and destroyed in reverse. Moving temp_ below the others would
  // have the roots computed from a member that does not exist yet; as it stands, the database is
  // closed before temp_ is destroyed.
  vlm::testing::TempDir temp_;
  storage_location::ManagedRoots roots_;
  db::ManagerDb db_;
  fs::path game_root_;
};

}  // namespace vlm::install_library::testing
