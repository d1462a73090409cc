/*
 * Runs the start-up steps against temporary folders: finding the fixed application folder, opening
 * the location database, opening the credential store, resolving the data root and making the
 * managed folders. The tests then read the results back from disk and from the single location
 * row. They also cover what the database refuses, such as links in its path or a second reader,
 * and a recorded data root that cannot be used. Where a test opens the same database twice, the
 * first handle is closed before the second open, because an open database is held exclusively.
 */
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdlib>
#include <regex>

#include "fakes/temp_dir.hpp"
#include "storage/credentials/credential_store.hpp"
#include "storage/location/managed_roots.hpp"
#include "storage/location/resolve.hpp"
#include "storage/location/storage_location.hpp"

namespace vlm::storage_location {
namespace {

using vlm::testing::read_file;
using vlm::testing::TempDir;
namespace fs = std::filesystem;

// Points the user's data folder at a temporary folder for one test.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // Copied at once, because the text getenv returns may not survive the setenv below.
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    // A variable that was unset before is removed again, since unset and empty are different
    // states to a reader.
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive this object; string literals do.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(FixedAppFolder, FollowsXdgDataHomeElseHome) {
  TempDir tmp;
  {
    ScopedEnv xdg("XDG_DATA_HOME", tmp.path().string());
    EXPECT_EQ(fixed_app_folder().value(), tmp.path() / "com.marrowick.vlm");
  }
  // A relative XDG_DATA_HOME does not count, so the result comes from HOME with .local/share
  // added.
  ScopedEnv xdg("XDG_DATA_HOME", "relative/ignored");
  ScopedEnv home("HOME", tmp.path().string());
  EXPECT_EQ(fixed_app_folder().value(), tmp.path() / ".local" / "share" / "com.marrowick.vlm");
}

TEST(FirstStart, CreatesLocationDatabaseCredentialFilesAndEveryStandardFolder) {
  TempDir tmp;
  // The folder does not exist yet and has a space in its name, so the steps must create the
  // missing parents and cope with the space.
  ScopedEnv xdg("XDG_DATA_HOME", (tmp / "data home").string());
  const auto app = fixed_app_folder().value();

  // The start-up order: location database, credential store, data root, managed roots.
  auto location = open_storage_location_db(app);
  ASSERT_TRUE(location) << location.error().display();
  auto store = credentials::credential_store_open(location->default_root());
  ASSERT_TRUE(store) << store.error().display();
  auto root = resolve_data_root(*location);
  ASSERT_TRUE(root) << root.error().display();
  EXPECT_EQ(*root, fs::canonical(app));
  auto roots = manager_root_paths(*root);
  ASSERT_TRUE(roots) << roots.error().display();
  // Nothing has been moved, so the default root and the data root are the same folder and no
  // separate application folder is recorded.
  roots = with_app_folder(*roots, location->default_root());
  EXPECT_FALSE(roots->app_folder);

  const auto private_dir = fs::canonical(app) / "private";
  ASSERT_TRUE(fs::is_regular_file(private_dir / "storage-location.db"));
  {
    auto guard = location->lock();
    // Folds the row into one string: the id, then "x" or "null" for each of the three optional
    // columns, then the row count. A fresh database gives "1|null|null|null|1", which proves both
    // the empty columns and that there is just one row.
    auto row = guard->query_one("SELECT id, active, pending, error, (SELECT COUNT(*) FROM location) FROM location", {},
                                [](const db::Row& r) -> Result<std::string> {
                                  std::string out = std::to_string(r.get<std::int64_t>(0).value());
                                  for (int i = 1; i <= 3; ++i)
                                    out += r.get<std::optional<std::string>>(i).value() ? "|x" : "|null";
                                  return out + "|" + std::to_string(r.get<std::int64_t>(4).value());
                                });
    EXPECT_EQ(row.value(), "1|null|null|null|1");
  }
  EXPECT_EQ(read_storage_migration_error(*location).value(), std::nullopt);
  // The key is 64 lowercase hex digits, that is 32 bytes, and the line ends in a newline.
  EXPECT_TRUE(std::regex_match(read_file(private_dir / ".env"), std::regex("VLM_STORE_ENCRYPTION_KEY=[0-9a-f]{64}\n")));
  EXPECT_EQ(read_file(private_dir / "credentials.json"), "{}");
  struct stat st {};
  ASSERT_EQ(::stat(private_dir.c_str(), &st), 0);
  // The mask keeps the permission bits and drops the file type that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (const auto folder : kStandardFolders) {
    EXPECT_TRUE(fs::is_directory(*root / folder)) << folder;
  }
  EXPECT_EQ(roots->snapshots_dir(), *root / "backups" / "snapshots");
}

TEST(StorageLocationDb, IsHeldExclusivelyWhileOpen) {
  TempDir tmp;
  auto location = open_storage_location_db(tmp / "app").value();
  sqlite3* other = nullptr;
  const auto db_path = fs::canonical(tmp / "app") / "private" / "storage-location.db";
  // Opening succeeds even while the file is locked, because SQLite does not read the database
  // until the first statement; the lock shows up in the SELECT.
  ASSERT_EQ(sqlite3_open_v2(db_path.c_str(), &other, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  const int rc = sqlite3_exec(other, "SELECT * FROM location", nullptr, nullptr, nullptr);
  // The low byte is the primary result code, so an extended form of SQLITE_BUSY passes too.
  EXPECT_EQ(rc & 0xff, SQLITE_BUSY);
  sqlite3_close(other);
}

TEST(StorageLocationDb, NarrowsAPrivateFolderOthersCouldReachToItsOwner) {
  TempDir tmp;
  const auto private_dir = tmp / "app" / "private";
  fs::create_directories(private_dir);
  // Set explicitly, because the mode that create_directories gives depends on the umask.
  ASSERT_EQ(::chmod(private_dir.c_str(), 0755), 0);
  ASSERT_TRUE(open_storage_location_db(tmp / "app"));
  struct stat st {};
  ASSERT_EQ(::stat(private_dir.c_str(), &st), 0);
  // The wider mask also covers the setuid, setgid and sticky bits, which must be clear as well.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST(StorageLocationDb, ReopensKeepingTheRowAndRefusesLinks) {
  TempDir tmp;
  const auto app = tmp / "app";
  {
    // The handle lives only in this block, so its exclusive hold has ended before the next open.
    auto location = open_storage_location_db(app).value();
    auto guard = location.lock();
    ASSERT_TRUE(guard->execute("UPDATE location SET error='earlier' WHERE id=1"));
  }
  {
    auto location = open_storage_location_db(app).value();
    EXPECT_EQ(read_storage_migration_error(location).value(), "earlier");
  }
  const auto db_path = fs::canonical(app) / "private" / "storage-location.db";
  fs::rename(db_path, tmp / "elsewhere.db");
  // The link leads to the same database that opened a moment ago, so the refusal comes from the
  // link and not from the contents.
  fs::create_symlink(tmp / "elsewhere.db", db_path);
  EXPECT_FALSE(open_storage_location_db(app));

  const auto other_app = tmp / "other";
  fs::create_directories(tmp / "real-private");
  fs::create_directories(other_app);
  // Here the folder is the link rather than the file; it is refused although its target is a plain
  // directory.
  fs::create_directory_symlink(tmp / "real-private", other_app / "private");
  auto refused = open_storage_location_db(other_app);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "凭据目录必须是未重定向的普通目录");
}

TEST(ResolveDataRoot, MovedRootWithoutManagerDbStopsTheStartAndChangesNothing) {
  TempDir tmp;
  auto location = open_storage_location_db(tmp / "app").value();
  fs::create_directories(tmp / "moved" / "Velmora");
  const auto moved = fs::canonical(tmp / "moved" / "Velmora");
  {
    // The guard is confined to this block, so it is released before resolve_data_root works on the
    // same location.
    auto guard = location.lock();
    ASSERT_TRUE(guard->execute("UPDATE location SET active=?1 WHERE id=1", {moved.string()}));
  }
  // The recorded folder exists but holds no manager database. The start must fail rather than fall
  // back to the default root, and the row must still name the moved folder afterwards.
  EXPECT_FALSE(resolve_data_root(location));
  auto guard = location.lock();
  EXPECT_EQ(guard->query_scalar<std::string>("SELECT active FROM location").value(), moved.string());
}

}  // namespace
}  // namespace vlm::storage_location
