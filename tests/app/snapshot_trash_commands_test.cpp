// The snapshot and trash commands end to end through the dispatcher, over a real start-up with
// its manager.db and a real game folder beside the data root: a snapshot taken, the folder
// changed and restored; items trashed, restored and purged.
#include <filesystem>
#include <map>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/app_state.hpp"
#include "app/async_runtime.hpp"
#include "app/dispatch.hpp"
#include "app/setup.hpp"
#include "command_answers.hpp"
#include "fakes/temp_dir.hpp"
#include "files/transaction/fingerprint.hpp"
#include "test_app_shell.hpp"

namespace vlm::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::Answer;
using testing::Answers;
using testing::TestApp;
using vlm::testing::read_file;
using vlm::testing::write_file;

// Every command in these tests finds the game's folder through the row stored under this id, so
// moving the root means updating that row.
constexpr std::string_view kGame = "game_cmd";

// Every file and folder below `root` by relative path: a file by its digest, a folder as "dir";
// the engine's retained folder is left out.
std::map<std::string, std::string> tree_of(const fs::path& root) {
  // An ordered map makes two trees comparable with ==, whatever order the directory iterator
  // visits them in.
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const auto& entry = *it;
    const auto relative = fs::relative(entry.path(), root).native();
    // The engine keeps what it overwrote in the retained folder, apart from the game's files.
    if (entry.path().filename() == ".vlm-retained") {
      // This has to be called on the iterator itself. Skipping the entry with continue alone would
      // still let the loop descend into the folder and list its files.
      it.disable_recursion_pending();
      continue;
    }
    if (entry.is_directory()) {
      // Folders are recorded too, so an empty folder that is left over or lost makes two trees
      // differ even when all files match.
      out[relative] = "dir";
    } else {
      // The scan answers with a result around an optional. Both a failed scan and an empty
      // optional end as "unreadable", so the walk goes on and the difference shows up in the
      // comparison.
      auto fingerprint = transaction::scan_source_tree(entry.path().native(), false);
      out[relative] = fingerprint && *fingerprint ? (*fingerprint)->sha256 : "unreadable";
    }
  }
  return out;
}

// Starts one application per test with its own temporary folder. Commands that change files only
// return a plan, and apply() carries it out, so a test can look at the state between the two
// steps.
class SnapshotTrashCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = std::make_unique<TestApp>(dir_ / "app");
    // A failed assertion here ends SetUp at once, and gtest then skips the test body, so no test
    // runs on a half-built application.
    ASSERT_TRUE(setup_app(*app_));
    runtime_ = std::make_shared<AsyncRuntime>(1);
    app_->state().manage(CommandRuntime{runtime_});
    state_ = app_->try_state<AppState>();
    ASSERT_NE(state_, nullptr);
    fs::create_directories(dir_ / "game");
    // canonical() needs an existing path, hence the folder is created first. The resolved form
    // matters because tests compare paths as strings with those in plans and refusals.
    game_ = fs::canonical(dir_ / "game");
    register_root(game_);
  }
  // The runtime is stopped while the application and its state still exist; members are destroyed
  // only after this.
  void TearDown() override { runtime_->shutdown(); }

  // An upsert: calling it again with another folder moves the same game instead of adding a second
  // one. The database guard is released on return, before the next command is dispatched.
  void register_root(const fs::path& root) {
    auto guard = state_->db.lock();
    ASSERT_TRUE(guard->execute(
        "INSERT INTO games (id,name,slug,root_path,created_at,updated_at) VALUES (?1,'Game','game',?2,'t','t') "
        "ON CONFLICT(id) DO UPDATE SET root_path=excluded.root_path",
        {kGame, root.native()}));
  }

  Answer call(const std::string& command, const json& args) { return testing::dispatch_and_wait(*app_, command, args); }
  json ok(const std::string& command, const json& args) { return testing::expect_answer(*app_, command, args); }
  std::string refused(const std::string& command, const json& args) { return testing::expect_refusal(*app_, command, args); }
  void apply(const json& plan) { ok("apply_plan", json{{"planId", plan["id"]}}); }

  fs::path data_root() const { return state_->roots.data_root; }

  // Declared first and so destroyed last: the folder outlives the application whose database lies
  // in it.
  vlm::testing::TempDir dir_;
  std::unique_ptr<TestApp> app_;
  std::shared_ptr<AsyncRuntime> runtime_;
  const AppState* state_ = nullptr;
  fs::path game_;
};

TEST_F(SnapshotTrashCommands, ASnapshotPutsTheChangedFolderBackAndKeepsWhatItDisplaces) {
  write_file(game_ / "keep.txt", "keep");
  write_file(game_ / "config" / "edit.ini", "volume=3");
  write_file(game_ / "delete.dat", "data");
  const auto before = tree_of(game_);

  // The answer is a pair, the snapshot's record and the plan that makes it.
  const json created = ok("snapshot_create", json{{"gameId", kGame}, {"label", "clean"}});
  ASSERT_EQ(created.size(), 2u);
  const json record = created[0];
  // The count covers files only: keep.txt, config/edit.ini and delete.dat make 3, and the config
  // folder adds nothing.
  EXPECT_EQ(record["file_count"], 3);
  // Creating returns a record, but the snapshot is listed only once its plan has been applied.
  EXPECT_EQ(ok("list_snapshots", json{{"gameId", kGame}}), json::array());
  apply(created[1]);
  const json listed = ok("list_snapshots", json{{"gameId", kGame}});
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["id"], record["id"]);

  // One change of each kind follows: a file with new content, a file added, a file deleted and an
  // empty folder added.
  fs::remove(game_ / "config" / "edit.ini");
  write_file(game_ / "config" / "edit.ini", "volume=11");
  write_file(game_ / "added.txt", "new");
  fs::remove(game_ / "delete.dat");
  fs::create_directories(game_ / "empty");

  const json restore = ok("restore_snapshot", json{{"gameId", kGame}, {"snapshotId", record["id"]}});
  // The backup folder's name is not known in advance. It is read from the plan, as the parent of
  // the place added.txt will be moved to.
  fs::path backup;
  for (const auto& entry : restore["entries"]) {
    if (entry["operation"]["op"] == "move" && entry["operation"]["src"] == (game_ / "added.txt").string()) {
      backup = fs::path(entry["operation"]["dst"].get<std::string>()).parent_path();
    }
  }
  ASSERT_FALSE(backup.empty()) << restore.dump();
  apply(restore);
  // Equal trees mean that edit.ini has its old bytes, delete.dat is back, and both added.txt and
  // the folder "empty" are gone.
  EXPECT_EQ(tree_of(game_), before);
  EXPECT_EQ(backup.parent_path(), data_root() / "backups");
  EXPECT_EQ(read_file(backup / "added.txt"), "new");
  EXPECT_TRUE(fs::is_directory(backup / "empty"));

  // With nothing left to change, the command refuses instead of returning an empty plan.
  EXPECT_EQ(refused("restore_snapshot", json{{"gameId", kGame}, {"snapshotId", record["id"]}}), "游戏目录已经与此快照一致");

  const fs::path copy = fs::path(record["path"].get<std::string>()) / "files" / "keep.txt";
  fs::remove(copy);
  write_file(copy, "tampered");
  // The game folder still matches the snapshot, yet the refusal is now about the stored copy. The
  // copies are therefore verified before the folder is compared.
  EXPECT_EQ(refused("restore_snapshot", json{{"gameId", kGame}, {"snapshotId", record["id"]}}),
            "快照文件校验失败: " + copy.string());
}

TEST_F(SnapshotTrashCommands, ARootOverlappingTheDataRootOrALinkUnderTheRootIsRefused) {
  // The three ways to overlap: the data root itself, a folder inside it and a folder that contains
  // it.
  for (const fs::path& root : {data_root(), data_root() / "downloads", dir_.path()}) {
    register_root(root);
    EXPECT_EQ(refused("snapshot_create", json{{"gameId", kGame}, {"label", "x"}}),
              "快照根必须是绝对路径，且与管理器数据目录不能互相包含")
        << root;
  }
  // The refused calls left no snapshot folder behind.
  EXPECT_FALSE(fs::exists(data_root() / "backups" / "snapshots"));

  // The root has to be valid again, or the next refusal would be about the root and not about the
  // link.
  register_root(game_);
  write_file(game_ / "a.txt", "a");
  fs::create_directories(game_ / "sub");
  // The link points to a plain file inside the same root and is refused all the same. The message
  // names the link, not its target.
  fs::create_symlink(game_ / "a.txt", game_ / "sub" / "link.txt");
  EXPECT_EQ(refused("snapshot_create", json{{"gameId", kGame}, {"label", "x"}}),
            "快照不支持链接或特殊文件: " + (game_ / "sub" / "link.txt").string());
}

TEST_F(SnapshotTrashCommands, AFileTrashedAndRestoredComesBackToItsPlace) {
  write_file(game_ / "mods" / "plugin.esp", "plugin bytes");
  const auto before = tree_of(game_);
  const json planned = ok("trash_paths",
                          json{{"request", {{"paths", {(game_ / "mods" / "plugin.esp").string()}}, {"game_id", kGame}}}});
  // Even with restored items included the list is empty, since nothing is recorded before the plan
  // is applied.
  EXPECT_EQ(ok("list_trash", json{{"includeRestored", true}}), json::array());
  apply(planned);
  EXPECT_FALSE(fs::exists(game_ / "mods" / "plugin.esp"));
  const json items = ok("list_trash", json{{"includeRestored", false}});
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["original_path"], (game_ / "mods" / "plugin.esp").string());
  EXPECT_EQ(items[0]["exists"], true);
  const std::string id = items[0]["id"];

  apply(ok("restore_trash", json{{"ids", {id}}, {"overwrite", false}}));
  EXPECT_EQ(tree_of(game_), before);
  // A restored item leaves the default list but stays on record, with restored_at set.
  EXPECT_EQ(ok("list_trash", json{{"includeRestored", false}}), json::array());
  const json restored = ok("list_trash", json{{"includeRestored", true}});
  ASSERT_EQ(restored.size(), 1u);
  EXPECT_TRUE(restored[0]["restored_at"].is_string());

  // The same path trashed twice gives two items.
  apply(ok("trash_paths", json{{"request", {{"paths", {(game_ / "mods" / "plugin.esp").string()}}}}}));
  // Trashing moved the file away, so it has to be written again before the same path can be
  // trashed a second time.
  write_file(game_ / "mods" / "plugin.esp", "again");
  apply(ok("trash_paths", json{{"request", {{"paths", {(game_ / "mods" / "plugin.esp").string()}}}}}));
  const json twice = ok("list_trash", json{{"includeRestored", false}});
  // Two and not three: the item restored earlier is filtered out.
  ASSERT_EQ(twice.size(), 2u);
  EXPECT_NE(twice[0]["id"], twice[1]["id"]);
  EXPECT_EQ(twice[0]["original_path"], twice[1]["original_path"]);
}

TEST_F(SnapshotTrashCommands, TheManagersOwnDataIsRefusedAndItsDownloadsAccepted) {
  write_file(data_root() / "downloads" / "mod.zip", "zip");
  // One path is a file beside the database and the other a whole folder; both get the same
  // refusal.
  for (const fs::path& path : {data_root() / "manager.db-wal", data_root() / "backups"}) {
    EXPECT_EQ(refused("trash_paths", json{{"request", {{"paths", {path.string()}}}}}),
              "不能移动管理器内部数据或已登记的根目录")
        << path;
  }
  // The plan is not applied here. That its first operation takes the downloads folder as source is
  // enough to show it was accepted.
  const json planned = ok("trash_paths", json{{"request", {{"paths", {(data_root() / "downloads").string()}}}}});
  EXPECT_EQ(planned["entries"][0]["operation"]["src"], (data_root() / "downloads").string());
}

TEST_F(SnapshotTrashCommands, PurgeNeedsTheExactWordAndAWellFormedBatch) {
  write_file(game_ / "a.txt", "12345");
  apply(ok("trash_paths", json{{"request", {{"paths", {(game_ / "a.txt").string()}}}}}));
  const std::string id = ok("list_trash", json{{"includeRestored", false}})[0]["id"];
  const fs::path payload = data_root() / "trash" / id / "payload";

  // The words differ from the accepted one only in case or by a trailing space, so the comparison
  // neither folds case nor trims.
  for (const std::string word : {"gtxnd_aynon", "GTXND_AYNON "}) {
    EXPECT_EQ(refused("gtxnd_aynon", json{{"ids", {id}}, {"confirmation", word}}), "权限被拒绝: 缺少清空回收站确认") << word;
  }
  // One id above the limit of 5000. The ids are all equal, yet the refusal is about the count, so
  // the count is checked before duplicates.
  EXPECT_EQ(refused("gtxnd_aynon", json{{"ids", std::vector<std::string>(5001, id)}, {"confirmation", "GTXND_AYNON"}}),
            "清空项目数量应在1至5000之间");
  EXPECT_EQ(refused("gtxnd_aynon", json{{"ids", {id, id}}, {"confirmation", "GTXND_AYNON"}}), "清空项目ID重复");
  EXPECT_TRUE(fs::exists(payload));

  const json freed = ok("gtxnd_aynon", json{{"ids", {id}}, {"confirmation", "GTXND_AYNON"}});
  // The answer is the number of bytes freed, here the five of "12345".
  EXPECT_EQ(freed, 5);
  EXPECT_FALSE(fs::exists(payload.parent_path()));
  // Unlike a restored item, a purged one is gone from the record as well.
  EXPECT_EQ(ok("list_trash", json{{"includeRestored", true}}), json::array());
}

}  // namespace
}  // namespace vlm::app
