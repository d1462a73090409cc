/*
 * Follows a move of the data root through its stages: a request records the target, the next start
 * copies the tree and rewrites stored paths, and the location record then names the new root. The
 * fixture stands for one program run, and restarting it closes both databases and resolves the
 * root again, which is when a pending move is carried out. Tests fill the old root, change folders
 * or the record between runs, and then compare files, rows and the recorded error. A failed move
 * must leave the old root in use and the pending entry cleared. The final suite covers requests
 * that are turned down before anything is recorded.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/safe_fs/file_ops.hpp"
#include "fakes/file_modes.hpp"
#include "fakes/temp_dir.hpp"
#include "records/pending_move.hpp"
#include "storage/db/manager_db.hpp"
#include "storage/location/managed_roots.hpp"
#include "storage/location/move_request.hpp"
#include "storage/location/resolve.hpp"
#include "storage/location/storage_location.hpp"
#include "storage/mcp_presets/definitions.hpp"
#include "storage/mcp_presets/playwright.hpp"
#include "storage/schema/open.hpp"

namespace vlm::storage_location {
namespace {

using vlm::testing::read_file;
using vlm::testing::TempDir;
using vlm::testing::write_file;
using namespace std::string_literals;
namespace fs = std::filesystem;

constexpr std::string_view kNow = "2025-05-01T08:09:10.123Z";

// Reads the identity from the file system at the moment of the call, so the file must already
// exist.
std::string identity_json(const fs::path& p) {
  return records::write_file_identity(safe_fs::stat_path(p.native()).value().value());
}

// One program run: the location database, the resolved data root and its manager.db.
class DataRootMoveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The canonical form matters because paths are compared as text, and the temporary folder may
    // be reached through a link.
    base_ = fs::canonical(tmp_.path());
    fs::create_directories(base_ / "dest");
    fs::create_directories(base_ / "game");
    start();
  }

  // The order matters. Resolving the root can carry out a pending move, and manager.db is opened
  // afterwards in whichever root resulted. A failed ASSERT returns from here with db_ empty, and
  // possibly location_ too.
  void start() {
    auto location = open_storage_location_db(base_ / "app");
    ASSERT_TRUE(location) << location.error().display();
    location_.emplace(std::move(*location));
    auto root = resolve_data_root(*location_);
    ASSERT_TRUE(root) << root.error().display();
    root_ = *root;
    ASSERT_TRUE(manager_root_paths(root_));
    auto db = schema::open_manager_db(root_ / "manager.db");
    ASSERT_TRUE(db) << db.error().display();
    db_.emplace(std::move(*db));
  }

  // Closes manager.db and then the location database, so that no handle from the previous run is
  // open while the move copies files.
  void restart() {
    db_.reset();
    location_.reset();
    start();
  }

  // Takes the lock for one statement. A failed ASSERT leaves this helper, not the calling test, so
  // later steps still run.
  void exec(const std::string& sql, const db::Params& params = {}) {
    auto guard = db_->lock();
    auto done = guard->execute(sql, params);
    ASSERT_TRUE(done) << done.error().display() << " in " << sql;
  }

  std::string query_text(const std::string& sql) {
    auto guard = db_->lock();
    return guard->query_scalar<std::string>(sql).value();
  }

  // The caller gives the parent folder. The target is the Velmora folder inside it.
  Status request(const fs::path& parent) { return request_storage_migration(*location_, root_, *db_, parent.string()); }

  // The column name is joined into the SQL because names cannot be bound as parameters. An empty
  // optional means the column is NULL.
  std::optional<std::string> location_column(const std::string& column) {
    auto guard = location_->lock();
    return guard->query_scalar<std::optional<std::string>>("SELECT " + column + " FROM location WHERE id=1").value();
  }

  // Files and rows with paths inside the data root, as the program would have left them.
  void populate() {
    const fs::path& r = root_;
    write_file(r / "Mods" / "a.txt", "hello");
    // The length of 3 is given because the data starts with a zero byte, which would otherwise end
    // the string at once.
    write_file(r / "Mods" / "sub" / "b.bin", std::string("\0\1\2", 3));
    // A folder named private is left out at the top of the root, as the file in r / "private"
    // shows, but this deeper one must be copied.
    write_file(r / "backups" / "private" / "keep.txt", "deeper private folders are data");
    write_file(r / "backups" / "manifest.json", "{not a manifest, copied as it is");
    write_file(r / "private" / "not-copied.txt", "x");
    // The path entry lies inside the root and has to change with the move. root_path names the
    // game's folder outside it.
    nlohmann::ordered_json manifest = {{"id", "s1"},
                                       {"game_id", "g1"},
                                       {"label", "before"},
                                       {"root_path", (base_ / "game").string()},
                                       {"path", (r / "backups" / "snapshots" / "s1").string()},
                                       {"file_count", 1},
                                       {"total_size", 5},
                                       {"created_at", kNow},
                                       {"transaction_id", "txn_1"},
                                       {"files", {{"a.txt", {{"kind", "file"}, {"size", 5}, {"sha256", "d"}}}}}};
    write_file(r / "backups" / "snapshots" / "s1" / "manifest.json", manifest.dump(2));

    exec("INSERT INTO games(id,name,slug,root_path,cover_path,created_at,updated_at) VALUES(?1,'G','g',?2,?3,?4,?4)",
         {"g1", (base_ / "game").string(), (r / "Mods" / "cover.png").string(), kNow});
    // This cover lies in the private folder that the move does not copy, so its stored path has to
    // stay as it is.
    exec("INSERT INTO games(id,name,slug,root_path,cover_path,created_at,updated_at) VALUES(?1,'G','g',?2,?3,?4,?4)",
         {"g2", (base_ / "game2").string(), (r / "private" / "cover.png").string(), kNow});
    // The path starts with the root but contains "..", so it is not rewritten, although its text
    // has the right prefix.
    exec("INSERT INTO games(id,name,slug,root_path,cover_path,created_at,updated_at) VALUES(?1,'G','g',?2,?3,?4,?4)",
         {"g3", (base_ / "game3").string(), (r / "Mods" / ".." / "x.png").string(), kNow});
    // files_json mixes a plain path with an object that holds one, so nested values must be
    // reached too. nlohmann::json sorts object keys, which puts a before z in the text.
    // metadata_json is given as raw text with b before a and no path in the root, to show that
    // such text is kept character for character.
    exec(
        "INSERT INTO installs(id,game_id,name,files_json,metadata_json,installed_at,updated_at) "
        "VALUES('i1','g1','m',?1,?2,?3,?3)",
        {nlohmann::json::array({(r / "Mods" / "a.txt").string(), {{"z", 1}, {"a", (r / "Mods" / "sub").string()}}}).dump(),
         std::string("{\"b\":1,\"a\":\"/elsewhere\"}"), kNow});
    exec("INSERT INTO snapshots(id,game_id,label,root_path,path,created_at) VALUES('s1','g1','l',?1,?2,?3)",
         {(base_ / "game").string(), (r / "backups" / "snapshots" / "s1").string(), kNow});
    write_file(r / "Mods" / "replaced.txt", "x");
    // The first rename carries the identity of the file at its path. The second names replaced.txt
    // but carries the identity of b.bin, as if the file had been exchanged since. The move has to
    // treat the two differently.
    const std::string journal = "[{\"renames\":[{\"to\":\"" + (r / "Mods" / "a.txt").string() +
                                "\",\"identity\":" + identity_json(r / "Mods" / "a.txt") + "},{\"to\":\"" +
                                (r / "Mods" / "replaced.txt").string() +
                                "\",\"identity\":" + identity_json(r / "Mods" / "sub" / "b.bin") + "}]}]";
    exec(
        "INSERT INTO file_transactions(id,kind,status,plan_json,journal_json,created_at) "
        "VALUES('txn_1','agent','committed','{}',?1,?2)",
        {journal, kNow});
    // Uses the default arguments for this root, so after the move the row should hold the defaults
    // computed for the new one. The digest starts non-null so that its clearing can be seen.
    const auto args = mcp_presets::write_json_string_array(
        mcp_presets::playwright_default_args(mcp_presets::downloads_dir_path(r).value()));
    exec(
        "INSERT INTO mcp_servers(id,name,transport,command,args_json,builtin,startup_digest,created_at) "
        "VALUES('playwright','Playwright MCP','stdio','vlm-playwright',?1,1,x'00',?2)",
        {args.value(), kNow});
  }

  TempDir tmp_;
  fs::path base_;
  std::optional<StorageLocation> location_;
  fs::path root_;
  std::optional<db::ManagerDb> db_;
};

TEST_F(DataRootMoveTest, RequestedMoveIsCarriedOutAtTheNextStart) {
  populate();
  const fs::path old_root = root_;
  ASSERT_TRUE(request(base_ / "dest"));
  // A second request while one is pending is refused, even for the same folder, so the first
  // record is kept.
  auto again = request(base_ / "dest");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().display(), "冲突: 已有存储迁移正在等待重启");
  EXPECT_EQ(records::read_migration(location_column("pending").value()).value().target, base_ / "dest" / "Velmora");
  EXPECT_FALSE(fs::exists(base_ / "dest" / "Velmora"));  // the request moves nothing

  restart();
  const fs::path t = base_ / "dest" / "Velmora";
  // An ASSERT, because the checks that follow read files below t.
  ASSERT_EQ(root_, t);
  EXPECT_EQ(location_column("active"), t.string());
  EXPECT_EQ(location_column("pending"), std::nullopt);
  EXPECT_EQ(read_storage_migration_error(*location_).value(), std::nullopt);

  // The copy: files, but not "private" at the top nor the database's companions.
  EXPECT_EQ(read_file(t / "Mods" / "a.txt"), "hello");
  EXPECT_EQ(read_file(t / "Mods" / "sub" / "b.bin"), std::string("\0\1\2", 3));
  EXPECT_EQ(read_file(t / "backups" / "private" / "keep.txt"), "deeper private folders are data");
  EXPECT_EQ(read_file(t / "backups" / "manifest.json"), "{not a manifest, copied as it is");
  EXPECT_FALSE(fs::exists(t / "private" / "not-copied.txt"));
  // dest was empty before the move, so any other entry would be left over from the copy.
  for (const auto& entry : fs::directory_iterator(base_ / "dest")) {
    EXPECT_EQ(entry.path().filename(), "Velmora") << "staging folder left behind";
  }
  // This snapshot manifest is parsed and its path rewritten, whereas backups/manifest.json, which
  // is not valid JSON, came through unchanged.
  const auto manifest = nlohmann::json::parse(read_file(t / "backups" / "snapshots" / "s1" / "manifest.json"));
  EXPECT_EQ(manifest.at("path"), (t / "backups" / "snapshots" / "s1").string());

  // Stored paths now name the new root; paths that were to stay did.
  EXPECT_EQ(query_text("SELECT cover_path FROM games WHERE id='g1'"), (t / "Mods" / "cover.png").string());
  EXPECT_EQ(query_text("SELECT cover_path FROM games WHERE id='g2'"), (old_root / "private" / "cover.png").string());
  EXPECT_EQ(query_text("SELECT cover_path FROM games WHERE id='g3'"), (old_root / "Mods" / ".." / "x.png").string());
  EXPECT_EQ(query_text("SELECT files_json FROM installs"),
            "[\"" + (t / "Mods" / "a.txt").string() + "\",{\"a\":\"" + (t / "Mods" / "sub").string() + "\",\"z\":1}]");
  EXPECT_EQ(query_text("SELECT metadata_json FROM installs"), "{\"b\":1,\"a\":\"/elsewhere\"}");
  EXPECT_EQ(query_text("SELECT path FROM snapshots"), (t / "backups" / "snapshots" / "s1").string());
  const auto journal = nlohmann::json::parse(query_text("SELECT journal_json FROM file_transactions"));
  const auto& renames = journal.at(0).at("renames");
  EXPECT_EQ(renames.at(0).at("to"), (t / "Mods" / "a.txt").string());
  // Copying makes a new file with a new identity, so the journal must now hold that of the copy.
  EXPECT_EQ(records::file_identity_from_value(renames.at(0).at("identity")).value(),
            safe_fs::stat_path((t / "Mods" / "a.txt").native()).value().value());
  EXPECT_EQ(renames.at(1).at("to"), (t / "Mods" / "replaced.txt").string());
  // The recorded identity did not match the file at the old path, so the path is updated but the
  // identity is kept. Giving it the copy's identity would make an exchanged file look like the
  // original.
  EXPECT_EQ(records::file_identity_from_value(renames.at(1).at("identity")).value(),
            safe_fs::stat_path((old_root / "Mods" / "sub" / "b.bin").native()).value().value());
  EXPECT_EQ(
      query_text("SELECT args_json FROM mcp_servers WHERE id='playwright'"),
      mcp_presets::write_json_string_array(mcp_presets::playwright_default_args(mcp_presets::downloads_dir_path(t).value()))
          .value());
  {
    // The block releases the lock before restart() drops db_ further down.
    auto guard = db_->lock();
    EXPECT_TRUE(guard->query_scalar<bool>("SELECT startup_digest IS NULL FROM mcp_servers WHERE id='playwright'").value());
  }

  // The old root is left as it was.
  EXPECT_EQ(read_file(old_root / "Mods" / "a.txt"), "hello");
  EXPECT_EQ(read_file(old_root / "private" / "not-copied.txt"), "x");
  // Opened read-only and without creating, so the check itself can neither change the old root nor
  // make a missing database appear.
  auto old_db = db::Connection::open(old_root / "manager.db", {.create = false, .read_only = true}).value();
  EXPECT_EQ(old_db.query_scalar<std::string>("SELECT cover_path FROM games WHERE id='g1'").value(),
            (old_root / "Mods" / "cover.png").string());

  // A later start stays on the moved root without copying again.
  restart();
  EXPECT_EQ(root_, t);
}

TEST_F(DataRootMoveTest, TheFolderAMoveCreatesIsTheUsersAloneAndWhatItHoldsKeepsItsModes) {
  vlm::testing::UsualUmask umask;
  using vlm::testing::mode_of;
  write_file(root_ / "Mods" / "shared.txt", "readable by all");
  write_file(root_ / "Mods" / "own.txt", "the owner's");
  // chmod is not affected by the umask, so the two files start with exactly these modes.
  ASSERT_EQ(::chmod((root_ / "Mods" / "shared.txt").c_str(), 0644), 0);
  ASSERT_EQ(::chmod((root_ / "Mods" / "own.txt").c_str(), 0600), 0);
  // The folder the user chose is theirs to open to others.
  ASSERT_EQ(::chmod((base_ / "dest").c_str(), 0755), 0);
  ASSERT_TRUE(request(base_ / "dest"));
  restart();
  const fs::path t = base_ / "dest" / "Velmora";
  ASSERT_EQ(root_, t);
  // The new root is open to its owner alone, while the chosen parent keeps 0755 and the copied
  // files keep 0644 and 0600.
  EXPECT_EQ(mode_of(t), 0700u);
  EXPECT_EQ(mode_of(base_ / "dest"), 0755u);
  EXPECT_EQ(mode_of(t / "Mods" / "shared.txt"), 0644u);
  EXPECT_EQ(mode_of(t / "Mods" / "own.txt"), 0600u);
  EXPECT_EQ(read_file(t / "Mods" / "shared.txt"), "readable by all");
}

TEST_F(DataRootMoveTest, MoveThatFailsHalfWayStaysOnTheOldRootAndLosesNothing) {
  populate();
  const fs::path old_root = root_;
  ASSERT_TRUE(request(base_ / "dest"));
  // Something the copy must refuse, deep in the tree: it is only met after other files were copied.
  fs::create_directory_symlink(base_ / "game", old_root / "Mods" / "sub" / "zz-link");

  restart();
  EXPECT_EQ(root_, old_root);
  // The message gives the link's path relative to the data root.
  EXPECT_EQ(read_storage_migration_error(*location_).value(), "权限被拒绝: 数据目录含有链接或特殊文件: Mods/sub/zz-link");
  // Clearing the pending entry keeps the next start from trying the same move again. active stays
  // NULL, which leaves the root in the application folder in use.
  EXPECT_EQ(location_column("pending"), std::nullopt);
  EXPECT_EQ(location_column("active"), std::nullopt);
  EXPECT_TRUE(fs::is_empty(base_ / "dest")) << "the staging folder is removed";
  EXPECT_EQ(read_file(old_root / "Mods" / "a.txt"), "hello");
  // The row is read from manager.db in the old root, so it shows that path rewriting did not reach
  // that database.
  EXPECT_EQ(query_text("SELECT cover_path FROM games WHERE id='g1'"), (old_root / "Mods" / "cover.png").string());

  // A new request clears the recorded failure.
  fs::remove(old_root / "Mods" / "sub" / "zz-link");
  ASSERT_TRUE(request(base_ / "dest"));
  EXPECT_EQ(read_storage_migration_error(*location_).value(), std::nullopt);
  restart();
  EXPECT_EQ(root_, base_ / "dest" / "Velmora");
}

TEST_F(DataRootMoveTest, CorruptPendingRecordIsRecordedAsTheMovesFailure) {
  {
    auto guard = location_->lock();
    // The JSON stops after the colon, so it cannot be parsed. The block gives the lock back before
    // restart() closes the location database.
    ASSERT_TRUE(guard->execute("UPDATE location SET pending='{\"target\":' WHERE id=1"));
  }
  restart();
  EXPECT_EQ(root_, fs::canonical(base_ / "app"));
  const auto error = read_storage_migration_error(*location_).value();
  ASSERT_TRUE(error);
  // Just the prefix is compared, which leaves the detail after it free to vary.
  EXPECT_TRUE(error->starts_with("序列化错误: ")) << *error;
  EXPECT_EQ(location_column("pending"), std::nullopt);
  restart();  // and the next start is an ordinary one
  EXPECT_EQ(root_, fs::canonical(base_ / "app"));
}

TEST_F(DataRootMoveTest, TargetTakenBeforeTheCopyIsRecordedAndLeftUntouched) {
  ASSERT_TRUE(request(base_ / "dest"));
  // The target was free when the request was accepted and is taken before the restart, so the
  // start has to check again by itself.
  write_file(base_ / "dest" / "Velmora" / "theirs.txt", "someone else's");
  restart();
  EXPECT_EQ(root_, fs::canonical(base_ / "app"));
  EXPECT_EQ(read_storage_migration_error(*location_).value(), "冲突: 所选位置已包含 Velmora 文件夹，请选择其他位置");
  EXPECT_EQ(read_file(base_ / "dest" / "Velmora" / "theirs.txt"), "someone else's");
}

TEST_F(DataRootMoveTest, ReplacedParentFolderIsNoticedAtTheNextStart) {
  ASSERT_TRUE(request(base_ / "dest"));
  // Renaming rather than deleting keeps the first folder in existence, so the new dest cannot
  // receive the same inode number. The path is equal but the identity differs, and that is what
  // the start has to notice.
  fs::rename(base_ / "dest", base_ / "dest-old");
  fs::create_directory(base_ / "dest");
  restart();
  EXPECT_EQ(root_, fs::canonical(base_ / "app"));
  EXPECT_EQ(read_storage_migration_error(*location_).value(), "冲突: 所选文件夹已改变，请重新选择");
}

// A copy recorded as ready, as an earlier start would have left it.
void record_ready_copy(StorageLocation& location, const fs::path& target, const fs::path& stage,
                       const platform::FileIdentity& stage_identity) {
  // The record holds the target, the identity of its parent folder, and the staging path with the
  // identity of the copy. The parent is looked up here, so it must exist.
  records::Migration migration{target, safe_fs::stat_path(target.parent_path().native()).value().value(),
                               records::ReadyCopy{stage, stage_identity}};
  auto guard = location.lock();
  // Setting active to NULL puts the location back to the root in the application folder, as it is
  // before a move is completed.
  ASSERT_TRUE(guard->execute("UPDATE location SET active=NULL, pending=?1 WHERE id=1",
                             {records::write_migration(migration).value()}));
}

TEST_F(DataRootMoveTest, StartAfterTheRenameButBeforeItWasRecordedFinishesTheMove) {
  populate();
  // A complete move is made first so that the target holds a real copy. The record is then set
  // back to the moment before completion.
  ASSERT_TRUE(request(base_ / "dest"));
  restart();
  const fs::path t = base_ / "dest" / "Velmora";
  ASSERT_EQ(root_, t);
  db_.reset();
  // The copy is already at the target and its staging name is gone.
  record_ready_copy(*location_, t, base_ / "dest" / ".vlm-storage-AAAAAA", safe_fs::stat_path(t.native()).value().value());
  // A rename keeps a folder's identity, so the one recorded for the staging folder equals that of
  // the target. With the staging name gone, this match shows that the folder at the target is the
  // copy itself, and the start has just active and pending left to update.
  restart();
  EXPECT_EQ(root_, t);
  EXPECT_EQ(location_column("active"), t.string());
  EXPECT_EQ(location_column("pending"), std::nullopt);
  EXPECT_EQ(read_file(t / "Mods" / "a.txt"), "hello");
}

TEST_F(DataRootMoveTest, ReadyCopyWhoseTargetWasTakenMeanwhileIsRecordedAndLeftAlone) {
  const fs::path stage = base_ / "dest" / ".vlm-storage-Bb12cd";
  write_file(stage / "manager.db", "copied");
  // The target exists but is a different folder from the recorded copy, so its identity cannot
  // match.
  write_file(base_ / "dest" / "Velmora" / "theirs.txt", "someone else's");
  record_ready_copy(*location_, base_ / "dest" / "Velmora", stage, safe_fs::stat_path(stage.native()).value().value());
  restart();
  EXPECT_EQ(root_, fs::canonical(base_ / "app"));
  EXPECT_EQ(read_storage_migration_error(*location_).value(), "冲突: 迁移目标已被占用");
  EXPECT_EQ(location_column("pending"), std::nullopt);
  // The finished copy stays under its staging name, unlike the half-made copy in the earlier test,
  // which is removed.
  EXPECT_EQ(read_file(stage / "manager.db"), "copied");
  EXPECT_EQ(read_file(base_ / "dest" / "Velmora" / "theirs.txt"), "someone else's");
}

struct RefusedRequest {
  // Serves as the test's name, and the value "unfinished" also selects the transaction status in
  // the test body.
  std::string name;
  // A function rather than a path, because the temporary base is not known until the test runs. It
  // may also create the folders its case needs.
  std::function<fs::path(const fs::path& base, const fs::path& root)> parent;
  // May contain {base}, which the test replaces with the real base folder before comparing.
  std::string error;
};

// Takes the parameter through WithParamInterface because the fixture already derives from Test.
// TestWithParam would bring in a second Test base.
class MoveRequestRefusals : public DataRootMoveTest, public ::testing::WithParamInterface<RefusedRequest> {};

TEST_P(MoveRequestRefusals, LeaveTheLocationUnchanged) {
  // The game's path lies inside the would-be target base/dest/Velmora. Only the row is made, not
  // the folder, so the dest case meets the overlap check and not the one for a taken name.
  exec("INSERT INTO games(id,name,slug,root_path,created_at,updated_at) VALUES('g','G','g',?1,?2,?2)",
       {(base_ / "dest" / "Velmora" / "Game").string(), kNow});
  fs::create_directories(base_ / "with-game");
  // Here the overlap runs the other way: a registered folder that contains the chosen parent. It
  // comes from game_user_roots, so that table has to be considered as well as games.
  exec("INSERT INTO game_user_roots(game_id,root_id,path,created_at) VALUES('g','r',?1,?2)",
       {(base_ / "with-game").string(), kNow});
  // The row exists in every case, but its status is "applying" for the unfinished case alone. A
  // committed transaction must not block a move.
  exec("INSERT INTO file_transactions(id,kind,status,plan_json,created_at) VALUES('t','agent',?1,'{}',?2)",
       {std::string(GetParam().name == "unfinished" ? "applying" : "committed"), kNow});
  write_file(base_ / "a-file", "x");
  fs::create_directories(base_ / "taken" / "Velmora");
  auto refused = request(GetParam().parent(base_, root_));
  ASSERT_FALSE(refused);
  std::string expected = GetParam().error;
  // 6 is the length of "{base}". Cases without the placeholder are compared as written.
  if (const auto at = expected.find("{base}"); at != std::string::npos) expected.replace(at, 6, base_.string());
  EXPECT_EQ(refused.error().display(), expected);
  // A refused request must leave no pending entry, or the next start would act on it.
  EXPECT_EQ(location_column("pending"), std::nullopt);
}

// Every case runs against the same rows and folders, and its parent path is what brings out one
// particular refusal. The unfinished case picks base/game, an existing folder that overlaps none
// of the registered ones, so the open transaction is what stops it. In the nul_byte case the s
// suffix on the expected text keeps what follows the zero byte, which a plain C string would lose.
INSTANTIATE_TEST_SUITE_P(
    Cases, MoveRequestRefusals,
    ::testing::Values(RefusedRequest{"relative", [](const fs::path&, const fs::path&) { return fs::path("Games"); },
                                     "无效输入: 请提供绝对目录路径"},
                      RefusedRequest{"file", [](const fs::path& b, const fs::path&) { return b / "a-file"; },
                                     "无效输入: 请选择文件夹"},
                      RefusedRequest{"nul_byte",
                                     [](const fs::path& b, const fs::path&) {
                                       // Building the path from a std::string keeps the zero byte
                                       // and the text after it.
                                       return fs::path(b.string() + std::string(1, '\0') + "/../x");
                                     },
                                     "IO 错误: canonicalize {base}\0/../x: Invalid argument (os error 22)"s},
                      RefusedRequest{"inside", [](const fs::path&, const fs::path& r) { return r / "Mods"; },
                                     "无效输入: 新目录与现有管理器目录重叠，请另选位置"},
                      RefusedRequest{"taken", [](const fs::path& b, const fs::path&) { return b / "taken"; },
                                     "冲突: 所选位置已包含 Velmora 文件夹，请选择其他位置"},
                      RefusedRequest{"game_inside_target", [](const fs::path& b, const fs::path&) { return b / "dest"; },
                                     "无效输入: 存储目录不能与已登记的游戏目录重叠"},
                      RefusedRequest{"game_contains_parent",
                                     [](const fs::path& b, const fs::path&) {
                                       // The test body has already created and registered
                                       // with-game, so the new inner folder lies inside a
                                       // registered root.
                                       fs::create_directories(b / "with-game" / "inner");
                                       return b / "with-game" / "inner";
                                     },
                                     "无效输入: 存储目录不能与已登记的游戏目录重叠"},
                      RefusedRequest{"unfinished", [](const fs::path& b, const fs::path&) { return b / "game"; },
                                     "冲突: 请先完成中断事务的恢复，再迁移存储"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace vlm::storage_location
