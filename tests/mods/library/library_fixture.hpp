// A data root with manager.db and games registered by hand, and ready library entries placed the
// way the library lays them out, for the library's tests and those of its users.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/util/digest.hpp"
#include "core/util/time.hpp"
#include "fakes/temp_dir.hpp"
#include "mods/library/archive_check.hpp"
#include "mods/library/entry.hpp"
#include "storage/db/manager_db.hpp"
#include "storage/location/managed_roots.hpp"
#include "storage/schema/open.hpp"
#include "fakes/checked_value.hpp"

namespace vlm::testing {

// Prepares a temporary data root with an open database and keeps both in one context, which tests
// hand to the library calls. SetUp has to run before any other member, because the context is null
// until then; a subclass with its own SetUp calls this one first. Games and entries are inserted
// directly, without an import, but their keys and folder names come from the library's own
// functions, so the rows agree with its layout rules.
class LibraryFixture : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so tests can use the context without
  // checking it.
  void SetUp() override {
    auto roots = storage_location::manager_root_paths(dir_ / "data");
    ASSERT_TRUE(roots) << roots.error().debug();
    auto db = schema::open_manager_db(roots->data_root / "manager.db");
    ASSERT_TRUE(db) << db.error().debug();
    context_ = std::make_unique<mod_library::LibraryContext>(mod_library::LibraryContext{*db, *roots});
  }

  const storage_location::ManagedRoots& roots() const { return context_->roots; }
  const db::ManagerDb& database() const { return context_->db; }

  // The folder is created as well, so root_path names a real directory. Every game gets the same
  // slug, so a test cannot tell games apart by it.
  std::string add_game(const std::string& id, const std::string& name) {
    const auto root = dir_ / ("game-" + id);
    std::filesystem::create_directories(root);
    auto done = context_->db.lock()->execute(
        "INSERT INTO games(id,name,slug,root_path,created_at,updated_at) VALUES (?1,?2,'slug',?3,'t','t')",
        {id, name, root.string()});
    // EXPECT instead of ASSERT, because a function that returns a value cannot hold a fatal
    // assertion.
    EXPECT_TRUE(done) << done.error().debug();
    return id;
  }

  // A ready entry filed under `game_name` (and bound to `game_id` when given) holding `bytes`.
  mod_library::LibraryEntry add_entry(const std::string& id, const std::string& game_name,
                                      const std::optional<std::string>& game_id, const std::string& bytes,
                                      const std::string& filename = "mod.zip") {
    mod_library::LibraryEntry e;
    e.id = id;
    e.game_name = game_name;
    e.game_name_key = mod_library::game_name_key(game_name);
    e.game_id = game_id;
    e.name = "Mod " + id;
    e.filename = filename;
    e.size = static_cast<std::int64_t>(bytes.size());
    e.sha256 = util::hex_encode(util::sha256(bytes));
    e.source_id = "local";
    e.created_at = util::now_timestamp();
    auto conn = context_->db.lock();
    // With a game id the key is "game:g"; without one it is built from the name, as in
    // "name:skyrim".
    const auto key = mod_library::library_category_key(game_id, e.game_name_key);
    const std::string dir = vlm::testing::checked_value(
        mod_library::ensure_library_category(conn.conn(), roots(), key, game_name), "the library's category");
    // Id "e1" under Skyrim gives "Mods/Skyrim/Mod e1--e1/archive/mod.zip". The id at the end is
    // what the layout check looks for.
    const std::string entry_dir = "Mods/" + dir + "/" + mod_library::sanitize_library_name(e.name, "mod") + "--" + id;
    e.archive_relative_path = entry_dir + "/archive/" + filename;
    e.payload_relative_path = entry_dir + "/payload";
    auto done = conn->execute(
        "INSERT INTO mod_library_entries(id,category_key,game_name,game_name_key,game_id,name,filename,"
        "archive_relative_path,payload_relative_path,size,sha256,sha512,source_id,project_id,version_id,version,"
        "integrity_verified,project_page,author_hint,created_at,state) VALUES "
        "(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,NULL,'local',NULL,NULL,'',0,NULL,NULL,?12,'ready')",
        {id, key, game_name, e.game_name_key, game_id, e.name, filename, e.archive_relative_path, e.payload_relative_path,
         e.size, e.sha256, e.created_at});
    EXPECT_TRUE(done) << done.error().debug();
    // Only the archive is written; the payload folder is named in the row but not created.
    write_file(roots().data_root / e.archive_relative_path, bytes);
    return e;
  }

  // The SQL must be valid and yield one integer, since the result is used unchecked.
  std::int64_t count(const std::string& sql) { return *context_->db.lock()->query_scalar<std::int64_t>(sql); }

  // Declared before the context so that it is destroyed after it, when the database handle is
  // already released.
  TempDir dir_;
  std::unique_ptr<mod_library::LibraryContext> context_;
};

}  // namespace vlm::testing
